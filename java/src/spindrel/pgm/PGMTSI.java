// PGMTSI: a copy of a session's transport session identifier (GSI and ports).
package spindrel.pgm;

import java.net.InetAddress;

/** A session identifier: the source's GSI, its source port and destination port. */
public class PGMTSI {
    static {
        Library.load();
    }

    /** The six GSI bytes, as on the wire. */
    private byte[] gsi;
    private int sourcePort;
    private int destinationPort;

    /** An empty identifier; {@link PGMSender#getTSI()} fills one. */
    public PGMTSI() {}

    /**
     * The source host's address: the first four bytes of the GSI.
     *
     * @return the address
     * @throws PGMException when this identifier was never filled
     */
    public native InetAddress getGSI() throws PGMException;

    /**
     * The source port.
     *
     * @return 0 to 65535
     */
    public native int getSourcePort();

    /**
     * The destination port.
     *
     * @return 0 to 65535
     */
    public native int getDestinationPort();

    /**
     * The text form "sport:dport:gsi" (12 hexadecimal GSI digits).
     *
     * @return the text
     */
    @Override
    public String toString() {
        StringBuilder b = new StringBuilder();
        b.append(sourcePort).append(':').append(destinationPort).append(':');
        if (gsi != null) {
            for (byte x : gsi) {
                b.append(String.format("%02x", x & 0xff));
            }
        }
        return b.toString();
    }
}
