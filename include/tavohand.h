// TAVOHandler: base of every object driven by timers or socket readiness.
#ifndef TAVOHAND_H
#define TAVOHAND_H

// The four callbacks return -1 for a failure that ends the current pass of the
// main loop (which then returns -1); any other value is success. Each default
// returns -1, so an unexpected callback fails the loop.
// Handlers call cancel() in their destructors: the framework never removes a
// handler's timers or registrations by itself.
class TAVOHandler {
public:
    enum { read = 1, write = 2, except = 4 };

    virtual int handle_timeout(int type, const void* arg);
    virtual int handle_read(unsigned int handle);
    virtual int handle_write(unsigned int handle);
    virtual int handle_except(unsigned int handle);

    // Timers, in milliseconds from now; ids are positive, -1 is "no timer".
    int schedule(int type, const void* arg, unsigned int msec_delay);
    int reschedule(int id, int type, const void* arg, unsigned int msec_delay);
    int cancel(int id, const void** arg);

    // Socket registrations with the framework; -1 handles are refused.
    int register_read(unsigned int handle);
    int register_write(unsigned int handle);
    int register_except(unsigned int handle);
    int cancel(unsigned int handle, int mask);

    // All timers, then all registrations of this handler.
    int cancel();

protected:
    TAVOHandler() = default;
    // Not virtual: classes deleted through their own type add one.
    ~TAVOHandler() = default;
};

#endif
