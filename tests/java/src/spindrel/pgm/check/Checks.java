// Checks: small assertion and polling helpers for the binding's test programs.
package spindrel.pgm.check;

import java.net.InetAddress;
import java.net.UnknownHostException;
import spindrel.pgm.PGMEvent;
import spindrel.pgm.PGMReceiver;
import spindrel.pgm.ServerPGMEngine;

final class Checks {
    static final int PORT = 7500;
    static final InetAddress GROUP = address("239.1.2.3");

    private Checks() {}

    interface Action {
        void run() throws Exception;
    }

    static InetAddress address(String text) {
        try {
            return InetAddress.getByName(text);
        } catch (UnknownHostException e) {
            throw new IllegalArgumentException(text, e);
        }
    }

    static void check(boolean ok, String what) {
        if (!ok) {
            throw new AssertionError(what);
        }
    }

    /** Runs `a` and returns what it threw, which must be a `cls`. */
    static <T extends Throwable> T expect(Class<T> cls, Action a, String what) {
        try {
            a.run();
        } catch (Throwable t) {
            if (cls.isInstance(t)) {
                return cls.cast(t);
            }
            throw new AssertionError(what + ": threw " + t, t);
        }
        throw new AssertionError(what + ": nothing thrown");
    }

    /**
     * Starts the engine in UDP encapsulation with further defaults given as
     * name, value pairs. Socket buffers are large: sender and receiver share
     * one engine thread, and packets dropped by a full socket cost repairs.
     */
    static void start(String... defaults) throws Exception {
        ServerPGMEngine.setParamDefault("udp_encap", 1);
        ServerPGMEngine.setStringParamDefault("rawip_rcvbuf", "1M");
        ServerPGMEngine.setStringParamDefault("rawip_sndbuf", "1M");
        for (int i = 0; i + 1 < defaults.length; i += 2) {
            ServerPGMEngine.setStringParamDefault(defaults[i], defaults[i + 1]);
        }
        ServerPGMEngine.init();
    }

    /** Message i: 16 to 256 bytes, its index first, then bytes that depend on index and place. */
    static byte[] message(int i) {
        byte[] m = new byte[16 + (int) ((i * 7919L) % 241)];
        m[0] = (byte) (i >>> 24);
        m[1] = (byte) (i >>> 16);
        m[2] = (byte) (i >>> 8);
        m[3] = (byte) i;
        for (int j = 4; j < m.length; j++) {
            m[j] = (byte) (i * 31 + j * 7);
        }
        return m;
    }

    /** The index of a received message, or -1 when its bytes are not exactly a message's. */
    static int indexOf(PGMEvent e) {
        if (e.length < 4) {
            return -1;
        }
        byte[] d = e.data;
        int i = ((d[0] & 0xff) << 24) | ((d[1] & 0xff) << 16) | ((d[2] & 0xff) << 8) | (d[3] & 0xff);
        if (i < 0 || e.length != message(i).length) {
            return -1;
        }
        for (int j = 4; j < e.length; j++) {
            if (d[j] != (byte) (i * 31 + j * 7)) {
                return -1;
            }
        }
        return i;
    }

    /** Polls until an event (DATA or LOST) arrives; false at the deadline (ms, monotonic). */
    static boolean next(PGMReceiver r, PGMEvent e, long deadline) throws Exception {
        for (;;) {
            r.getNextEvent(e);
            if (e.kind != PGMEvent.NONE) {
                return true;
            }
            if (nowMs() > deadline) {
                return false;
            }
            Thread.sleep(1);
        }
    }

    static long nowMs() {
        return System.nanoTime() / 1_000_000L;
    }

    /** Resident memory of this process in KiB (VmRSS). */
    static long rssKb() throws Exception {
        for (String line : java.nio.file.Files.readAllLines(java.nio.file.Paths.get("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        }
        return -1;
    }
}
