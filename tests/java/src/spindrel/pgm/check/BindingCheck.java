// BindingCheck: the Java binding's test program; one case per run, "PASS <case>" when it holds.
package spindrel.pgm.check;

import static spindrel.pgm.check.Checks.GROUP;
import static spindrel.pgm.check.Checks.PORT;
import static spindrel.pgm.check.Checks.check;
import static spindrel.pgm.check.Checks.expect;
import static spindrel.pgm.check.Checks.next;
import static spindrel.pgm.check.Checks.nowMs;
import static spindrel.pgm.check.Checks.start;

import java.net.InetAddress;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.List;
import spindrel.pgm.PGMEngine;
import spindrel.pgm.PGMEvent;
import spindrel.pgm.PGMException;
import spindrel.pgm.PGMReceiver;
import spindrel.pgm.PGMSender;
import spindrel.pgm.PGMTSI;
import spindrel.pgm.ServerPGMEngine;

public final class BindingCheck {
    private BindingCheck() {}

    /**
     * Usage: BindingCheck engine | stream N | loss N | close | filelog | noclose | log | leak LINES EVENTS [report-only].
     * Never calls System.exit.
     */
    public static void main(String[] args) throws Exception {
        switch (args[0]) {
        case "engine": engine(); break;
        case "stream": stream(Integer.parseInt(args[1])); break;
        case "loss": loss(Integer.parseInt(args[1])); break;
        case "close": closeWhileBlocked(); break;
        case "filelog": fileLog(); break;
        case "noclose": noClose(); break;
        case "log": LogCheck.run(); break;
        case "leak":
            LogCheck.leak(Integer.parseInt(args[1]), Integer.parseInt(args[2]), args.length > 3);
            break;
        default: throw new IllegalArgumentException(args[0]);
        }
        System.out.println("PASS " + args[0]);
    }

    /** States and errors around the engine's life, the TSI copy, and a second start in one JVM. */
    static void engine() throws Exception {
        PGMEvent ev = new PGMEvent(64);
        PGMReceiver early = new PGMReceiver();
        Exception e = expect(Exception.class, () -> early.getNextEvent(ev), "poll before join");
        check(e.getClass() == Exception.class && "Listener not initialized".equals(e.getMessage()), e.toString());

        start();
        check(expect(PGMException.class, ServerPGMEngine::init, "second init").getErrorCode() == 9, "ESTATE");
        PGMReceiver idle = new PGMReceiver();
        idle.joinChannel(GROUP, PORT + 1, null);
        expect(PGMException.class, () -> idle.joinChannel(GROUP, PORT + 1, null), "second join");
        idle.getNextEvent(ev);
        check(ev.kind == PGMEvent.NONE, "no session: kind 10, got " + ev.kind);
        e = expect(Exception.class, () -> idle.getStat("rcv_msgs_delivered"), "stat without a session");
        check("Receiver not initialized".equals(e.getMessage()), e.toString());

        PGMSender s = new PGMSender();
        s.init(GROUP, PORT, null);
        PGMTSI tsi = s.getTSI();
        check(tsi.getGSI().equals(InetAddress.getByName("10.200.0.1")), "GSI " + tsi.getGSI());
        check(tsi.getDestinationPort() == PORT && tsi.getSourcePort() > 0, "ports " + tsi);
        s.close();
        s.close();
        expect(PGMException.class, () -> s.send(new byte[1]), "send after close");
        idle.close();
        idle.close();
        ServerPGMEngine.close();
        check(tsi.getGSI().equals(InetAddress.getByName("10.200.0.1")), "TSI copy outlives its session");

        start();
        exchange(50);
        // The engine closed under a running session: what Java still holds fails or ends cleanly.
        PGMReceiver r = new PGMReceiver();
        r.joinChannel(GROUP, PORT, null);
        PGMSender s2 = new PGMSender();
        s2.init(GROUP, PORT, null);
        s2.send(Checks.message(0));
        check(next(r, ev, nowMs() + 30_000), "session before close");
        ServerPGMEngine.close();
        check(expect(PGMException.class, () -> s2.send(new byte[1]), "send after engine close").getErrorCode() == 9,
              "ESTATE");
        r.getNextEvent(ev);
        r.close();
        s2.close();
    }

    /** A program that ends with its engine, sessions and thread still running. */
    static void noClose() throws Exception {
        start();
        PGMReceiver r = new PGMReceiver();
        r.joinChannel(GROUP, PORT, null);
        PGMSender s = new PGMSender();
        s.init(GROUP, PORT, null);
        for (int i = 0; i < 10; i++) {
            s.send(Checks.message(i));
        }
        PGMEvent ev = new PGMEvent(1000);
        check(next(r, ev, nowMs() + 30_000), "a session is running");
    }

    /** The receiving programs' engine logs into ../logs/pgm.log, started afresh. */
    static void fileLog() throws Exception {
        PGMEngine.setParamDefault("udp_encap", 1);
        PGMEngine.init();
        PGMEngine.close();
        List<String> lines = Files.readAllLines(Paths.get("../logs/pgm.log"), StandardCharsets.ISO_8859_1);
        check(lines.stream().anyMatch(l -> l.contains("PGM::open")), "log file: " + lines);
        check(lines.stream().noneMatch(l -> l.contains("an old line")), "rewritten at the first line");
    }

    /** count messages from a Java sender to a Java receiver, all in order and intact. */
    static void exchange(int count) throws Exception {
        try (PGMReceiver r = new PGMReceiver(); PGMSender s = new PGMSender()) {
            SendLoop loop = SendLoop.begin(r, s, count, 0);
            PGMEvent ev = new PGMEvent(4);
            long deadline = nowMs() + 60_000;
            // The first message does not fit: it stays queued, and the event says how much room it needs.
            PGMException small = null;
            while (small == null && nowMs() < deadline) {
                try {
                    r.getNextEvent(ev);
                    check(ev.kind == PGMEvent.NONE, "a 16-byte message fitted in 4 bytes");
                    Thread.sleep(1);
                } catch (PGMException x) {
                    small = x;
                }
            }
            check(small != null && ev.length == Checks.message(0).length, "too-small array: " + small);
            ev.data = new byte[1000];
            int base = 0;
            for (int i = 0; i < count; i++) {
                check(next(r, ev, deadline), "message " + i + " within 60 s");
                check(ev.kind == PGMEvent.DATA && Checks.indexOf(ev) == i, "message " + i + " in order");
                if (i == 0) {
                    base = ev.sequenceNumber;
                }
                check(ev.sequenceNumber == base + i, "sequence number of " + i);
            }
            loop.join(10_000);
            check(loop.failure == null && loop.sent.get() == count, "sender: " + loop.failure);
        }
    }

    /** A long stream through a queue of 16: every send beyond it waits for room and resumes. */
    static void stream(int count) throws Exception {
        start("src_admit_hwm", "16", "src_admit_lwm", "8", "src_admit_cps", "1000", "src_txw_max_rte", "10000000",
              "src_txw_secs", "10");
        exchange(count);
        ServerPGMEngine.close();
    }

    /** With simulated loss and NAKs off, lost messages are reported (kind 1) in sequence order. */
    static void loss(int count) throws Exception {
        // Short NAK timers: without NAKs they only decide how soon a gap is given up.
        start("PGM_LOSS_RATE", "10", "rcv_send_naks", "0", "rcv_nak_rb_ivl", "20", "rcv_nak_rpt_ivl", "100",
              "rcv_nak_rdata_ivl", "100", "rcv_pgmcc", "0", "src_pgmcc", "0", "src_admit_hwm", "16",
              "src_admit_lwm", "8", "src_admit_cps", "1000", "src_txw_max_rte", "10000000");
        int lost = 0;
        int delivered = 0;
        try (PGMReceiver r = new PGMReceiver(); PGMSender s = new PGMSender()) {
            SendLoop loop = SendLoop.begin(r, s, count, 0);
            PGMEvent ev = new PGMEvent(1000);
            long deadline = nowMs() + 60_000;
            long prev = -1;
            long base = Long.MIN_VALUE;
            // A loss at the very end is only known once the window moves on: stop 16 short.
            while (delivered + lost < count - 16) {
                check(next(r, ev, deadline), "events within 60 s: " + delivered + " + " + lost);
                long sqn = ev.sequenceNumber & 0xffffffffL;
                check(prev < 0 || sqn == prev + 1, "sequence " + prev + " then " + sqn + " kind " + ev.kind);
                prev = sqn;
                if (ev.kind == PGMEvent.LOST) {
                    lost++;
                    continue;
                }
                int i = Checks.indexOf(ev);
                check(i >= 0, "intact message at " + sqn);
                if (base == Long.MIN_VALUE) {
                    base = sqn - i;
                }
                check(sqn - base == i, "message " + i + " at its place " + sqn);
                delivered++;
            }
            loop.join(30_000);
        }
        System.out.println("loss delivered=" + delivered + " lost=" + lost);
        check(lost > 0 && delivered > 0, "some lost, some delivered");
        ServerPGMEngine.close();
    }

    /** Closing a sender, then the engine, under threads blocked in send: both get an exception. */
    static void closeWhileBlocked() throws Exception {
        start("src_admit_hwm", "4", "src_admit_lwm", "2", "src_txw_max_rte", "400000", "src_pgmcc", "0");
        PGMSender a = new PGMSender();
        PGMSender b = new PGMSender();
        a.init(GROUP, PORT, null);
        b.init(GROUP, PORT + 1, null);
        SendLoop la = new SendLoop(a, Integer.MAX_VALUE, 1000);
        SendLoop lb = new SendLoop(b, Integer.MAX_VALUE, 1000);
        la.start();
        lb.start();
        long deadline = nowMs() + 30_000;
        // At 50 messages a second through a queue of 4, both are waiting for room from here on.
        check(la.awaitSent(20, deadline) && lb.awaitSent(20, deadline), "senders running: " + la.failure);
        a.close();
        la.join(20_000);
        check(!la.isAlive() && la.failure instanceof PGMException, "sender close wakes: " + la.failure);
        check("Sender closed".equals(la.failure.getMessage()), la.failure.getMessage());
        ServerPGMEngine.close();
        lb.join(20_000);
        check(!lb.isAlive() && lb.failure instanceof PGMException, "engine close wakes: " + lb.failure);
        check(((PGMException) lb.failure).getErrorCode() == 9, lb.failure.toString());
        b.close();
    }
}
