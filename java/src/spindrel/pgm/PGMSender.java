// PGMSender: one PGM source session sending messages to a multicast group.
package spindrel.pgm;

import java.net.InetAddress;

/**
 * One source session. Create it after the engine is started, optionally set
 * parameters, call {@link #init}, then {@link #send(byte[])}. {@link #close()}
 * ends it (the session goes on repairing until its window has drained).
 * Methods may be called from any thread.
 */
public class PGMSender implements AutoCloseable {
    static {
        Library.load();
    }

    /** Handle of the native sender; 0 once closed. */
    private long peer;

    /**
     * Creates the native sender.
     *
     * @throws PGMException when memory runs out
     */
    public PGMSender() throws PGMException {
        createPeer();
    }

    private native void createPeer() throws PGMException;

    /**
     * Starts the session: the engine chooses the source port.
     *
     * @param group the IPv4 multicast group
     * @param port the destination port (1 to 65535)
     * @param iface the IPv4 address of the sending interface, or null for the default
     * @throws PGMException when the engine refuses the session
     */
    public native void init(InetAddress group, int port, InetAddress iface) throws PGMException;

    /**
     * Sends one message as one packet. While the session's queue is full it
     * waits for room; it fails when the sender or the engine is closed meanwhile.
     *
     * @param data the message
     * @throws PGMException when the message cannot be sent
     */
    public native void send(byte[] data) throws PGMException;

    /**
     * A statistic of the session by its exact name (for example "src_msgs_sent").
     *
     * @param name the statistic
     * @return its value
     * @throws PGMException when the name is unknown or the session not running
     */
    public native long getStat(String name) throws PGMException;

    /**
     * Resets a statistic to zero.
     *
     * @param name the statistic
     * @throws PGMException when the name is unknown or not resettable
     */
    public native void resetStat(String name) throws PGMException;

    /**
     * A parameter of this sender by name.
     *
     * @param name the parameter
     * @return its value
     * @throws PGMException when the name is unknown
     */
    public native long getParam(String name) throws PGMException;

    /**
     * Sets a parameter (before init any; after, only rates, priority and TOS).
     *
     * @param name the parameter
     * @param value its value (not negative)
     * @throws PGMException when refused
     */
    public native void setParam(String name, int value) throws PGMException;

    /**
     * The session's identifier, copied: it stays valid after the sender closes.
     *
     * @return the TSI
     * @throws PGMException when the session is not running
     */
    public native PGMTSI getTSI() throws PGMException;

    /** Ends the session and frees the native sender; blocked sends fail. Idempotent. */
    @Override
    public native void close();
}
