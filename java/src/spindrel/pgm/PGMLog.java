// PGMLog: receives the engine's operational log lines (engine started by ServerPGMEngine).
package spindrel.pgm;

import java.util.function.Consumer;

/**
 * The engine's operational log. Every line the engine logs is passed to
 * {@link #print(String)}, on the thread that logged it (often the engine's
 * own thread). Lines go to standard error unless a sink is set.
 */
public final class PGMLog {
    private static volatile Consumer<String> sink;

    private PGMLog() {}

    /**
     * Sends the log lines to a sink instead of standard error. The sink runs
     * on the engine's threads: it must not block for long.
     *
     * @param newSink the sink, or null for standard error
     */
    public static void setSink(Consumer<String> newSink) {
        sink = newSink;
    }

    /**
     * Receives one log line from the engine.
     *
     * @param line the line, as the engine wrote it (bytes that are not UTF-8 appear as U+FFFD)
     */
    public static void print(String line) {
        Consumer<String> s = sink;
        if (s != null) {
            s.accept(line);
        } else {
            System.err.print(line);
        }
    }
}
