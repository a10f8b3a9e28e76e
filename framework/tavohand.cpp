// TAVOHandler: default callbacks and the forwarding calls to the framework.
#include "tavohand.h"

#include "tavo.h"

int TAVOHandler::handle_timeout(int, const void*)
{
    return -1;
}

int TAVOHandler::handle_read(unsigned int)
{
    return -1;
}

int TAVOHandler::handle_write(unsigned int)
{
    return -1;
}

int TAVOHandler::handle_except(unsigned int)
{
    return -1;
}

int TAVOHandler::schedule(int type, const void* arg, unsigned int msec_delay)
{
    return TAVO::instance()->schedule(this, type, arg, msec_delay);
}

int TAVOHandler::reschedule(int id, int type, const void* arg, unsigned int msec_delay)
{
    return TAVO::instance()->reschedule(id, this, type, arg, msec_delay);
}

int TAVOHandler::cancel(int id, const void** arg)
{
    return TAVO::instance()->cancel(id, arg);
}

int TAVOHandler::register_read(unsigned int handle)
{
    return TAVO::instance()->register_read(this, handle);
}

int TAVOHandler::register_write(unsigned int handle)
{
    return TAVO::instance()->register_write(this, handle);
}

int TAVOHandler::register_except(unsigned int handle)
{
    return TAVO::instance()->register_except(this, handle);
}

int TAVOHandler::cancel(unsigned int handle, int mask)
{
    return TAVO::instance()->cancel(this, handle, mask);
}

int TAVOHandler::cancel()
{
    return TAVO::instance()->cancel(this);
}
