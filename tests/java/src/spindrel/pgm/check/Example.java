// Example: the README's Java program, sending ten messages to itself and printing them.
package spindrel.pgm.check;

import java.net.InetAddress;
import java.nio.charset.StandardCharsets;
import spindrel.pgm.PGMEvent;
import spindrel.pgm.PGMReceiver;
import spindrel.pgm.PGMSender;
import spindrel.pgm.ServerPGMEngine;

public final class Example {
    public static void main(String[] args) throws Exception {
        InetAddress group = InetAddress.getByName("239.1.2.3");
        ServerPGMEngine.setParamDefault("udp_encap", 1);
        ServerPGMEngine.init();
        try (PGMReceiver receiver = new PGMReceiver(); PGMSender sender = new PGMSender()) {
            receiver.joinChannel(group, 7500, null);
            sender.init(group, 7500, null);
            for (int i = 0; i < 10; i++) {
                sender.send(("message " + i).getBytes(StandardCharsets.UTF_8));
            }
            PGMEvent event = new PGMEvent(1500);
            for (int got = 0; got < 10; ) {
                receiver.getNextEvent(event);
                if (event.kind == PGMEvent.DATA) {
                    System.out.println(new String(event.data, 0, event.length, StandardCharsets.UTF_8));
                    got++;
                } else if (event.kind == PGMEvent.NONE) {
                    Thread.sleep(1);
                }
            }
        }
        ServerPGMEngine.close();
    }
}
