// The Java test program of the signature API's bridge: JZkaSig as an application uses it, in a JVM, with
// the results checked in Java ("N passed, N failed"; exit code 1 on a failure).
//   library <older.jar>  what needs no card: info, unknown handles, null arguments, throwing and missing
//                        setters, calls from several threads
//   card                 an opened reader with the simulated signature card (certificate, hash,
//                        signature and authentication checked with java.security)
//   reader <name> <device>  the same through the pass-through test reader and its emulated terminal, the
//                        PIN typed on the reader's PIN pad from a Java thread, then the reader waits:
//                        one cancelled from a second Java thread, one ended by taking the card out
//                        (TestReader, over the reader's control device)
//   waits <name> <device>   the reader waits alone
package zkasigtest;

import java.io.ByteArrayInputStream;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.security.Signature;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.util.Arrays;
import java.util.concurrent.atomic.AtomicInteger;
import javax.crypto.Cipher;

import zkasig.JZkaSig;

public final class BridgeProgram {
    private static final int UNKNOWN = 4711;
    private static final byte[] NO_BYTES = new byte[0];

    private final Check check = new Check();

    public static void main(String[] args) throws Exception {
        System.exit(run(args));
    }

    public static int run(String[] args) throws Exception {
        BridgeProgram program = new BridgeProgram();
        if (args.length >= 1 && args[0].equals("library")) {
            program.library(args.length >= 2 ? args[1] : "");
        } else if (args.length >= 1 && args[0].equals("card")) {
            program.card("", false);
        } else if (args.length >= 3 && (args[0].equals("reader") || args[0].equals("waits"))) {
            TestReader.use(args[2]);
            if (args[0].equals("reader")) program.card(args[1], true);
            program.waits(args[1]);
        } else {
            System.out.println("usage: BridgeProgram library <older.jar> | card | reader|waits <name> <device>");
            return 2;
        }
        return program.check.report();
    }

    private interface Call {
        void run() throws Exception;
    }

    // The exception a call raised, or null.
    private static Throwable thrownBy(Call call) {
        try {
            call.run();
            return null;
        } catch (Throwable t) {
            return t;
        }
    }

    private void library(String olderJar) throws Exception {
        Recorder zka = new Recorder();
        check.equal("getInfo result", 0, zka.getInfo(0));
        check.that("getInfo text", zka.getInfo().startsWith("APISPECVERSION="), zka.getInfo());
        check.equal("getInfo setters", "setErrorCode(); setInfo", zka.takeCalls().replaceAll("\\(\"[^\"]*\"\\)$", ""));

        check.equal("getChallenge unknown handle", 3, zka.getChallenge(UNKNOWN));
        check.equal("getChallenge setters", "setChallenge(00 00 00 00 00 00 00 00); setErrorCode(00 06)", zka.takeCalls());
        check.equal("readPublicKeyKA unknown handle", 3, zka.readPublicKeyKA(UNKNOWN, new byte[0][]));
        check.equal("readPublicKeyKA setters", "setErrorCode(00 06)", zka.takeCalls());

        // Null arguments: a NullPointerException and no call of the library.
        Call[] nulls = {
            () -> zka.hash(UNKNOWN, null, NO_BYTES, NO_BYTES, NO_BYTES),
            () -> zka.hash(UNKNOWN, NO_BYTES, NO_BYTES, NO_BYTES, null),
            () -> zka.loadCertificate(UNKNOWN, 0, new byte[][] {{1, 2}, null}),
            () -> zka.writePublicKeyKA(UNKNOWN, null),
            () -> zka.open(null),
            () -> zka.iccAut(UNKNOWN, NO_BYTES, null, NO_BYTES),
        };
        for (int i = 0; i < nulls.length; ++i) {
            Throwable thrown = thrownBy(nulls[i]);
            check.that("null argument " + i, thrown instanceof NullPointerException, String.valueOf(thrown));
            check.equal("null argument " + i + " setters", "", zka.takeCalls());
        }

        // A setter that throws: Java sees its exception, and no further setter is called.
        zka.throwIn("setChallenge");
        Throwable thrown = thrownBy(() -> zka.getChallenge(UNKNOWN));
        check.that("throwing setter", thrown instanceof IllegalStateException, String.valueOf(thrown));
        check.equal("throwing setter stops", "setChallenge(00 00 00 00 00 00 00 00)", zka.takeCalls());
        zka.throwIn("");
        check.equal("next call after a throwing setter", 3, zka.alive(UNKNOWN));
        check.equal("next call's setters", "setErrorCode(00 06)", zka.takeCalls());

        calledFromThreads();
        if (!olderJar.isEmpty()) olderClass(olderJar);
    }

    // Several Java threads at once, each with its own object: every answer stays whole.
    private void calledFromThreads() throws InterruptedException {
        AtomicInteger wrong = new AtomicInteger();
        Thread[] threads = new Thread[4];
        for (int t = 0; t < threads.length; ++t) {
            threads[t] = new Thread(() -> {
                JZkaSig zka = new JZkaSig();
                for (int i = 0; i < 200; ++i) {
                    if (zka.getChallenge(UNKNOWN) != 3 || !Arrays.equals(zka.getErrorCode(), new byte[] {0, 6})) {
                        wrong.incrementAndGet();
                    }
                    if (zka.getInfo(0) != 0 || !zka.getInfo().startsWith("APISPECVERSION=")) wrong.incrementAndGet();
                }
            });
            threads[t].start();
        }
        for (Thread thread : threads) thread.join();
        check.equal("calls from four threads", 0, wrong.get());
    }

    // An application that brought an older JZkaSig without the setter the bridge calls: a
    // NoSuchMethodError in Java, and the JVM goes on. In a JVM of its own, the older class first.
    private void olderClass(String olderJar) throws Exception {
        String programs = BridgeProgram.class.getProtectionDomain().getCodeSource().getLocation().getPath();
        ProcessBuilder builder = new ProcessBuilder(
            System.getProperty("java.home") + File.separator + "bin" + File.separator + "java",
            "-Djava.library.path=" + System.getProperty("java.library.path"),
            "-cp", olderJar + File.pathSeparator + programs, "zkasigtest.OlderClassProgram");
        builder.redirectErrorStream(true);
        Process child = builder.start();
        String output = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        boolean ended = child.waitFor(60, java.util.concurrent.TimeUnit.SECONDS);
        if (!ended) child.destroyForcibly();
        check.that("older class: program ended", ended);
        check.that("older class: its checks passed", ended && child.exitValue() == 0, output);
    }

    private void card(String readerName, boolean typePin) throws Exception {
        Recorder zka = new Recorder();
        check.equal("open", 0, zka.open(readerName));
        int ct = zka.getCardReader();
        check.that("open gives a CT handle", ct >= 1, Integer.toString(ct));
        check.that("open names the configured reader", !zka.getReaderName().isEmpty());
        zka.takeCalls();
        check.equal("init", 0, zka.init(ct));
        int card = zka.getCard();
        check.that("init gives a card handle", card >= 1, Integer.toString(card));
        check.equal("init setters", "setCard(" + card + "); setEfId; setEfGdo; setKeyFlag(1); setErrorCode()",
                    zka.takeCalls().replaceAll("(setEf\\w+)\\([0-9A-F ]*\\)", "$1"));
        check.equal("getEfId length", 24, zka.getEfId().length);
        check.equal("getInfo with the reader", 0, zka.getInfo(ct));
        check.that("getInfo names the terminal", zka.getInfo().contains("KTNAME="), zka.getInfo());
        zka.takeCalls();

        CertificateFactory factory = CertificateFactory.getInstance("X.509");
        check.equal("readCertificate 0", 0, zka.readCertificate(card, 0));
        X509Certificate signing =
            (X509Certificate) factory.generateCertificate(new ByteArrayInputStream(zka.getCertificate()));
        check.equal("readCertificate 2", 0, zka.readCertificate(card, 2));
        X509Certificate authentication =
            (X509Certificate) factory.generateCertificate(new ByteArrayInputStream(zka.getCertificate()));

        // The card's hash, handed over only on success.
        byte[] message = "Ueberweisung 100 EUR an Kavira".getBytes(StandardCharsets.ISO_8859_1);
        byte[] sha256 = MessageDigest.getInstance("SHA-256").digest(message);
        zka.takeCalls();
        check.equal("hash", 0, zka.hash(card, "2.16.840.1.101.3.4.2.1".getBytes(), message, NO_BYTES, NO_BYTES));
        check.that("hash equals SHA-256", Arrays.equals(sha256, zka.getHash()), Check.hex(zka.getHash()));
        check.equal("hash setters", "setHash(" + Check.hex(sha256) + "); setErrorCode()", zka.takeCalls());
        check.equal("hash of an unknown algorithm", 3, zka.hash(card, "1.2.3".getBytes(), message, NO_BYTES, NO_BYTES));
        check.equal("failed hash: no setHash", "setErrorCode(00 03)", zka.takeCalls());

        // A signature with the PIN, verified with the certificate's key; the counter goes up by one.
        check.equal("readKeyUsageCounter", 0, zka.readKeyUsageCounter(card, 0));
        long before = zka.getKeyUsageCounter();
        Thread typist = typePin ? typeOnceAsked("123456o") : null;
        check.equal("digitalSignature", 0, zka.digitalSignature(card, "1.2.840.113549.1.1.11".getBytes(), sha256));
        if (typist != null) {
            typist.join(30000);
            check.that("PIN typed", !typist.isAlive());
        }
        Signature verifier = Signature.getInstance("SHA256withRSA");
        verifier.initVerify(signing.getPublicKey());
        verifier.update(message);
        check.that("signature verifies", verifier.verify(zka.getSignature()), Check.hex(zka.getSignature()));
        check.equal("readKeyUsageCounter after", 0, zka.readKeyUsageCounter(card, 0));
        check.equal("one signature counted", before + 1, zka.getKeyUsageCounter());

        // Client authentication goes through padding selector 5: the data in a type-1 block.
        byte[] data = "client hello 2026".getBytes(StandardCharsets.ISO_8859_1);
        // The card asks for the CSA password first: on the PIN pad of the reader.
        typist = typePin ? typeOnceAsked("12345o") : null;
        check.equal("csAuthentication", 0, zka.csAuthentication(card, data));
        if (typist != null) {
            typist.join(30000);
            check.that("CSA password typed", !typist.isAlive());
        }
        Cipher rsa = Cipher.getInstance("RSA/ECB/NoPadding");
        rsa.init(Cipher.DECRYPT_MODE, authentication.getPublicKey());
        byte[] block = rsa.doFinal(zka.getSignature());
        check.that("csAuthentication block", block.length > data.length + 2 && block[0] == 0 && block[1] == 1 &&
                   Arrays.equals(Arrays.copyOfRange(block, block.length - data.length, block.length), data),
                   Check.hex(block));

        check.equal("getChallenge", 0, zka.getChallenge(card));
        check.equal("getChallenge bytes", 8, zka.getChallenge().length);
        check.equal("getChallenge unknown handle", 3, zka.getChallenge(UNKNOWN));
        check.equal("getChallenge unknown handle error", "00 06", Check.hex(zka.getErrorCode()));
        check.equal("readPublicKeyKA without commands", 3, zka.readPublicKeyKA(card, new byte[0][]));
        check.equal("readPublicKeyKA without commands error", "00 02", Check.hex(zka.getErrorCode()));

        check.equal("fini", 0, zka.fini(card));
        check.equal("close", 0, zka.close(ct));
    }

    // A thread that types the keys on the test reader's PIN pad once an entry waits for them (30 s at most).
    private static Thread typeOnceAsked(String keys) {
        Thread typist = new Thread(() -> {
            long end = System.nanoTime() + 30_000_000_000L;
            try {
                while (!TestReader.entryPending() && System.nanoTime() < end) Thread.sleep(10);
            } catch (InterruptedException e) {
                return;
            }
            TestReader.keys(keys);
        });
        typist.start();
        return typist;
    }

    // What a waitReaderEvent in a thread of its own gave.
    private static final class WaitResult {
        volatile int result = -1;
        volatile long event = -1;
        volatile String errorCode = "";
    }

    private static Thread waitInThread(String readerName, WaitResult into) {
        Thread waiter = new Thread(() -> {
            JZkaSig zka = new JZkaSig();
            into.result = zka.waitReaderEvent(readerName, 0, 0);
            into.event = zka.getReaderEvent();
            into.errorCode = Check.hex(zka.getErrorCode());
        });
        waiter.start();
        return waiter;
    }

    // The reader waits, with the card in: a wait for its removal that a second Java thread cancels (a
    // cancel that comes before the wait runs finds nothing, so it is repeated until the wait ends), and
    // one that taking the card out ends with event 1.
    private void waits(String readerName) throws Exception {
        // The low 32 bits of each long: a time-out of 150 ms, and the event 0 (the card is in).
        JZkaSig zka = new JZkaSig();
        check.equal("wait that times out", 3, zka.waitReaderEvent(readerName, 0x1_0000_0096L, 0x1_0000_0000L));
        check.equal("wait that times out: error code", "03 02", Check.hex(zka.getErrorCode()));
        check.equal("wait on another reader", 3, zka.waitReaderEvent("VARNOX other 1", 0, 0));
        check.equal("wait on another reader: error code", "00 04", Check.hex(zka.getErrorCode()));

        WaitResult cancelled = new WaitResult();
        Thread waiter = waitInThread(readerName, cancelled);
        JZkaSig canceller = new JZkaSig();
        long end = System.nanoTime() + 30_000_000_000L;
        while (waiter.isAlive() && System.nanoTime() < end) {
            canceller.cancelWaitReaderEvent(readerName);
            waiter.join(20);
        }
        check.that("cancelled wait ended", !waiter.isAlive());
        check.equal("cancelled wait result", 3, cancelled.result);
        check.equal("cancelled wait error code", "03 03", cancelled.errorCode);

        WaitResult removed = new WaitResult();
        waiter = waitInThread(readerName, removed);
        check.equal("card taken out", 0, TestReader.remove());
        waiter.join(30000);
        check.that("removal ended the wait", !waiter.isAlive());
        check.equal("wait result", 0, removed.result);
        check.equal("setReaderEvent", 1L, removed.event);
    }
}
