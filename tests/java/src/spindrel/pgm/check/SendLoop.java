// SendLoop: a thread that sends numbered messages until done or until send throws.
package spindrel.pgm.check;

import java.util.concurrent.atomic.AtomicInteger;
import spindrel.pgm.PGMReceiver;
import spindrel.pgm.PGMSender;

final class SendLoop extends Thread {
    final AtomicInteger sent = new AtomicInteger();
    volatile Throwable failure;
    private final PGMSender sender;
    private final int count;
    private final int size;

    /** Sends `count` messages (Checks.message, or `size` bytes each when size > 0). */
    SendLoop(PGMSender sender, int count, int size) {
        this.sender = sender;
        this.count = count;
        this.size = size;
        setDaemon(true);
    }

    /** Joins r and starts s on the test group and port, then starts sending `count` messages. */
    static SendLoop begin(PGMReceiver r, PGMSender s, int count, int size) throws Exception {
        r.joinChannel(Checks.GROUP, Checks.PORT, null);
        s.init(Checks.GROUP, Checks.PORT, null);
        SendLoop loop = new SendLoop(s, count, size);
        loop.start();
        return loop;
    }

    @Override
    public void run() {
        try {
            for (int i = 0; i < count; i++) {
                sender.send(size > 0 ? new byte[size] : Checks.message(i));
                sent.incrementAndGet();
            }
        } catch (Throwable t) {
            failure = t;
        }
    }

    /** Waits until at least n messages went out; false at the deadline or on a failure. */
    boolean awaitSent(int n, long deadline) throws InterruptedException {
        while (sent.get() < n && failure == null && Checks.nowMs() < deadline) {
            Thread.sleep(5);
        }
        return sent.get() >= n;
    }
}
