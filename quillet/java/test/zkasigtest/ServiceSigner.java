// A Java application as its user writes it, started with "java -cp zkasig.jar:..." and nothing else: it
// signs a document through the installed library with the PIN typed on the reader, verifies the signature
// with the card's certificate, and meanwhile watches the reader for the card to leave on a thread of its
// own, which it cancels at the end. One line per step ("sign 0", "watch 3 03 03"); exit code 1 on a failure.
//   ServiceSigner <reader> <API log file> <document>
// The watch is known to run once the API's log names its start; the other calls then go on beside it.
package zkasigtest;

import java.io.ByteArrayInputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.security.Signature;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;

import zkasig.JZkaSig;

public final class ServiceSigner {
    private static final long BOUND_NANOS = 60_000_000_000L;

    private ServiceSigner() {}

    private static boolean step(String name, int result, JZkaSig zka) {
        System.out.println(name + " " + result + (result != 0 ? " " + Check.hex(zka.getErrorCode()) : ""));
        System.out.flush();
        return result == 0;
    }

    // Waits (bounded) until the API's log holds the line that starts a wait.
    private static boolean watchStarted(Path log) throws Exception {
        long end = System.nanoTime() + BOUND_NANOS;
        while (System.nanoTime() < end) {
            if (Files.exists(log)
                && new String(Files.readAllBytes(log), StandardCharsets.ISO_8859_1)
                       .contains("C_ZKASIG wait_reader_event - enter")) {
                return true;
            }
            Thread.sleep(10);
        }
        return false;
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 3) {
            System.out.println("usage: ServiceSigner <reader> <API log file> <document>");
            System.exit(2);
        }
        String reader = args[0];
        byte[] document = Files.readAllBytes(Path.of(args[2]));

        JZkaSig watcher = new JZkaSig();
        int[] watched = {-1};
        Thread watch = new Thread(() -> watched[0] = watcher.waitReaderEvent(reader, 0, 0));
        watch.start();
        if (!watchStarted(Path.of(args[1]))) {
            System.out.println("watch did not start");
            System.exit(1);
        }
        System.out.println("watching");

        boolean ok = run(reader, document);

        JZkaSig canceller = new JZkaSig();
        long end = System.nanoTime() + BOUND_NANOS;
        while (watch.isAlive() && System.nanoTime() < end) {
            canceller.cancelWaitReaderEvent(reader);
            watch.join(20);
        }
        if (watch.isAlive()) {
            System.out.println("watch did not end");
            System.exit(1);
        }
        step("watch", watched[0], watcher);
        System.exit(ok ? 0 : 1);
    }

    private static boolean run(String reader, byte[] document) throws Exception {
        JZkaSig zka = new JZkaSig();
        if (!step("open", zka.open(reader), zka)) return false;
        int ct = zka.getCardReader();
        if (!step("init", zka.init(ct), zka)) return false;
        int card = zka.getCard();
        if (!step("cert", zka.readCertificate(card, 0), zka)) return false;
        X509Certificate certificate = (X509Certificate) CertificateFactory.getInstance("X.509")
            .generateCertificate(new ByteArrayInputStream(zka.getCertificate()));
        byte[] hash = MessageDigest.getInstance("SHA-256").digest(document);
        System.out.println("sign: the PIN is asked on the reader");
        System.out.flush();
        if (!step("sign", zka.digitalSignature(card, "1.2.840.113549.1.1.11".getBytes(StandardCharsets.US_ASCII), hash),
                  zka)) {
            return false;
        }
        Signature verifier = Signature.getInstance("SHA256withRSA");
        verifier.initVerify(certificate.getPublicKey());
        verifier.update(document);
        boolean verified = verifier.verify(zka.getSignature());
        System.out.println(verified ? "signature verifies" : "signature does not verify");
        return verified && step("fini", zka.fini(card), zka) && step("close", zka.close(ct), zka);
    }
}
