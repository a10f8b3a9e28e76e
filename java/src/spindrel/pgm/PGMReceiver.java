// PGMReceiver: joins a group and port and polls the messages of the sessions it hears.
package spindrel.pgm;

import java.net.InetAddress;

/**
 * Receives what sources send to one group and destination port. After
 * {@link #joinChannel}, every session heard feeds one event queue that
 * {@link #getNextEvent(PGMEvent)} polls; the statistics and parameter
 * methods address the most recent session.
 */
public class PGMReceiver implements AutoCloseable {
    static {
        Library.load();
    }

    /** Handle of the native listener; 0 when none. */
    private long listener;

    /** A receiver that has not joined yet. */
    public PGMReceiver() {}

    /**
     * Joins a group on a destination port.
     *
     * @param group the IPv4 multicast group
     * @param port the destination port (1 to 65535)
     * @param source accept only the source on this host, or null for any source
     * @throws PGMException when already joined or the engine refuses
     */
    public synchronized native void joinChannel(InetAddress group, int port, InetAddress source)
            throws PGMException;

    /**
     * Takes the oldest delivery without waiting. The event's kind is
     * {@link PGMEvent#NONE} when nothing is waiting (or no session exists yet).
     * A message longer than the event's array stays queued: the call throws
     * and sets the event's length to the size needed.
     *
     * @param event filled with the delivery
     * @throws PGMException when the event's array is too small
     * @throws Exception "Listener not initialized" before joinChannel
     */
    public native void getNextEvent(PGMEvent event) throws Exception;

    /**
     * A statistic of the current session by its exact name.
     *
     * @param name the statistic
     * @return its value
     * @throws Exception "Listener not initialized", "Receiver not initialized", or a PGMException
     */
    public native long getStat(String name) throws Exception;

    /**
     * Resets a statistic of the current session.
     *
     * @param name the statistic
     * @throws Exception as {@link #getStat(String)}
     */
    public native void resetStat(String name) throws Exception;

    /**
     * A parameter of the current session.
     *
     * @param name the parameter
     * @return its value
     * @throws Exception as {@link #getStat(String)}
     */
    public native long getParam(String name) throws Exception;

    /**
     * Sets a parameter of the current session.
     *
     * @param name the parameter
     * @param value its value (not negative)
     * @throws Exception as {@link #getStat(String)}
     */
    public native void setParam(String name, int value) throws Exception;

    /**
     * No new session from the current session's source from now on.
     *
     * @throws Exception as {@link #getStat(String)}
     */
    public native void ignore() throws Exception;

    /** Leaves the group, ends every session and drops undelivered events. Idempotent. */
    @Override
    public synchronized native void close();
}
