// LogCheck: the log callback into Java (bytes that are not UTF-8, exceptions in the sink) and the leak check.
package spindrel.pgm.check;

import static spindrel.pgm.check.Checks.GROUP;
import static spindrel.pgm.check.Checks.PORT;
import static spindrel.pgm.check.Checks.check;
import static spindrel.pgm.check.Checks.expect;
import static spindrel.pgm.check.Checks.next;
import static spindrel.pgm.check.Checks.nowMs;
import static spindrel.pgm.check.Checks.rssKb;
import static spindrel.pgm.check.Checks.start;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicLong;
import spindrel.pgm.PGMEvent;
import spindrel.pgm.PGMException;
import spindrel.pgm.PGMLog;
import spindrel.pgm.PGMReceiver;
import spindrel.pgm.PGMSender;
import spindrel.pgm.ServerPGMEngine;

final class LogCheck {
    private LogCheck() {}

    /** A configuration file whose port value is the bytes FF FE: the engine logs them back. */
    static File badBytesConf() throws Exception {
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        b.write("module pgm \"pgm.so\" {\n accept_port ".getBytes(StandardCharsets.US_ASCII));
        b.write(0xff);
        b.write(0xfe);
        b.write("\n}\n".getBytes(StandardCharsets.US_ASCII));
        File f = File.createTempFile("corvane-jni", ".conf");
        f.deleteOnExit();
        Files.write(f.toPath(), b.toByteArray());
        return f;
    }

    /** `pairs` engine defaults, each logged as one line when read. */
    static File manyLinesConf(int pairs) throws Exception {
        StringBuilder s = new StringBuilder("module pgm \"pgm.so\" {\n");
        for (int i = 0; i < pairs; i++) {
            s.append(" rcv_nak_ttl 2\n");
        }
        s.append("}\n");
        File f = File.createTempFile("corvane-jni", ".conf");
        f.deleteOnExit();
        Files.write(f.toPath(), s.toString().getBytes(StandardCharsets.US_ASCII));
        return f;
    }

    static void run() throws Exception {
        ConcurrentLinkedQueue<String> lines = new ConcurrentLinkedQueue<>();
        Set<String> threads = ConcurrentHashMap.newKeySet();
        PGMLog.setSink(line -> {
            lines.add(line);
            threads.add(Thread.currentThread().getName());
        });
        start();
        String path = badBytesConf().getPath();
        PGMException e = expect(PGMException.class, () -> ServerPGMEngine.readConfigurationFile(path), "bad port");
        check(e.getErrorCode() == 5, e.toString());
        check(lines.stream().anyMatch(l -> l.contains("bad port") && l.contains("\uFFFD")), "line " + lines);

        // A sink that throws: the engine's own error still reaches the caller.
        PGMLog.setSink(line -> {
            throw new IllegalStateException("sink");
        });
        expect(PGMException.class, () -> ServerPGMEngine.readConfigurationFile(path), "throwing sink");
        PGMLog.setSink(line -> {
            lines.add(line);
            threads.add(Thread.currentThread().getName());
        });
        // Lines logged on the engine's own thread (a session starting) arrive too.
        Thread.currentThread().setName("main-check");
        BindingCheck.exchange(20);
        ServerPGMEngine.close();
        System.out.println("log lines=" + lines.size() + " threads=" + threads);
        check(threads.contains("corvane engine"), "lines from the engine thread: " + threads);
    }

    /**
     * `lineCount` log lines, then `eventCount` events; resident memory before
     * and after each, checked to stay flat unless `reportOnly` (a build with
     * AddressSanitizer holds freed memory back on purpose).
     */
    static void leak(int lineCount, int eventCount, boolean reportOnly) throws Exception {
        AtomicLong seen = new AtomicLong();
        PGMLog.setSink(line -> seen.incrementAndGet());
        start("src_admit_hwm", "64", "src_admit_lwm", "32", "src_admit_cps", "1000", "src_txw_max_rte", "5000000",
              "src_pgmcc", "0", "src_txw_secs", "1");
        final int pairs = 10_000;
        String path = manyLinesConf(pairs).getPath();
        int rounds = Math.max(2, lineCount / pairs);
        long before = 0;
        int lost = 0;
        for (int i = 0; i < rounds; i++) {
            if (i == rounds / 10) {
                before = rssKb();
            }
            ServerPGMEngine.readConfigurationFile(path);
        }
        long after = rssKb();
        System.out.println("leak lines=" + seen.get() + " rss_kb " + before + " -> " + after + " at " + nowMs());
        check(seen.get() >= (long) rounds * pairs, "every line arrived");
        check(reportOnly || after - before < 8192, "log lines keep memory flat");

        try (PGMReceiver r = new PGMReceiver(); PGMSender s = new PGMSender()) {
            SendLoop loop = SendLoop.begin(r, s, eventCount, 64);
            PGMEvent ev = new PGMEvent(64);
            long deadline = nowMs() + 300_000;
            // A message the engine gave up on (a busy machine) is an event too: kind 1 in its place.
            for (int i = 0; i < eventCount; i++) {
                check(next(r, ev, deadline), "event " + i);
                check(ev.kind == PGMEvent.LOST || ev.length == 64, "event " + i + ": length " + ev.length);
                check(ev.sequenceNumber == i, "event " + i + " in order: " + ev.sequenceNumber);
                lost += ev.kind == PGMEvent.LOST ? 1 : 0;
                if (i == eventCount * 3 / 5) {
                    // The session windows (a few seconds of data, held in
                    // receive-size buffers) have filled up by now.
                    before = rssKb();
                }
                if (i % (eventCount / 8) == 0) {
                    System.out.println("leak checkpoint " + i + " rss_kb " + rssKb());
                }
            }
            after = rssKb();
            loop.join(10_000);
        }
        System.out.println("leak events=" + eventCount + " lost=" + lost + " rss_kb " + before + " -> " + after + " at " + nowMs());
        // Memory swings by a few MiB with the queues' high-water mark; a leak
        // of a buffer or a reference per event grows without bound.
        check(reportOnly || after - before < 16384, "events keep memory flat");
        ServerPGMEngine.close();
    }
}
