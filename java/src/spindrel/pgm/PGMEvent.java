// PGMEvent: what PGMReceiver.getNextEvent reports (a message, a lost message, or nothing).
package spindrel.pgm;

/**
 * One delivery. Give it a byte array large enough for the largest message
 * and pass it to {@link PGMReceiver#getNextEvent(PGMEvent)} again and again.
 */
public class PGMEvent {
    /** Kind of a message: {@link #data} holds {@link #length} bytes. */
    public static final int DATA = 0;
    /** Kind of a message lost for good: only {@link #sequenceNumber} is set. */
    public static final int LOST = 1;
    /** Kind when nothing was waiting. */
    public static final int NONE = 10;

    /** DATA, LOST or NONE. */
    public int kind = NONE;
    /** Bytes of the message (DATA); after a too-small array, the length needed. */
    public int length;
    /** The message's sequence number (unsigned 32 bits). */
    public int sequenceNumber;
    /** Receives the message bytes. */
    public byte[] data;

    /**
     * An event with room for messages of up to {@code capacity} bytes.
     *
     * @param capacity the size of the byte array
     */
    public PGMEvent(int capacity) {
        data = new byte[capacity];
    }
}
