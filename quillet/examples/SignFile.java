// Signs a file with the signature card in the configured reader and writes the signature and the signing
// certificate, through the Java class zkasig.JZkaSig: the same road as sign_file.c (quillet/README.md).
//
//   java -Djava.library.path=LIBDIR -cp zkasig.jar:. SignFile DOCUMENT SIGNATURE CERTIFICATE
//
// LIBDIR is where libquillet.so is installed (not needed when it lies on the system's library path).
// Each method returns the result code and hands its outputs to the object: getCardReader() after open,
// getCard() after init, getCertificate(), getSignature(), and getErrorCode() after every call.
// Exit status 0 on success, 1 when a call failed, 2 for wrong arguments or files.
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import zkasig.JZkaSig;

public class SignFile {
    // The algorithm identifiers of zka_sig_api.h, as bytes without a terminating zero.
    static final byte[] SHA256_WITH_RSA = "1.2.840.113549.1.1.11".getBytes(StandardCharsets.US_ASCII);
    static final int CERT_SIGNATURE = 0;

    // True when the call succeeded; otherwise prints it with its result code and error bytes.
    static boolean succeeded(JZkaSig api, String call, int result) {
        if (result == 0) return true;
        StringBuilder text = new StringBuilder(call + ": result " + result + ", error bytes");
        for (byte b : api.getErrorCode()) text.append(String.format(" %02X", b));
        System.err.println(text);
        return false;
    }

    // Steps 3 to 5 on the opened application: true when the signature and the certificate are written.
    static boolean sign(JZkaSig api, int card, byte[] hash, Path signatureFile, Path certificateFile)
            throws Exception {
        // 3. A blocked PIN cannot sign: say so before the user types a PIN for nothing.
        if (!succeeded(api, "getFbzSignaturePin", api.getFbzSignaturePin(card))) return false;
        int triesLeft = api.getFbzSignaturePin();
        if (triesLeft == 0) {
            System.err.println("the signature PIN is blocked: it must be reset with the reset code first");
            return false;
        }
        // 4. The certificate that verifies the signature.
        if (!succeeded(api, "readCertificate", api.readCertificate(card, CERT_SIGNATURE))) return false;
        byte[] certificate = api.getCertificate();
        // 5. The signature: blocks until the PIN is typed on the reader (or the entry ends).
        System.out.println("type the signature PIN on the reader's PIN pad (" + triesLeft + " tries left)");
        if (!succeeded(api, "digitalSignature", api.digitalSignature(card, SHA256_WITH_RSA, hash))) return false;
        Files.write(signatureFile, api.getSignature());
        Files.write(certificateFile, certificate);
        System.out.println("signature: " + api.getSignature().length + " bytes in " + signatureFile
                + ", certificate: " + certificate.length + " bytes in " + certificateFile);
        return true;
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 3) {
            System.err.println("usage: SignFile DOCUMENT SIGNATURE CERTIFICATE");
            System.exit(2);
        }
        byte[] hash = MessageDigest.getInstance("SHA-256").digest(Files.readAllBytes(Path.of(args[0])));
        JZkaSig api = new JZkaSig();

        // 1. The reader the configuration names. Another application holding it (1, 02), or a reader plugged
        // a moment ago that the PC/SC service is still registering (3, 00 05): try again for a while.
        int result = api.open("");
        for (int attempt = 0; attempt < 10; ++attempt) {
            byte[] error = api.getErrorCode();
            boolean busy = result == 1 && error.length == 1 && error[0] == 0x02;
            boolean unregistered = result == 3 && error.length == 2 && error[0] == 0x00 && error[1] == 0x05;
            if (!busy && !unregistered) break;
            System.err.println(busy ? "the reader is in use by another application; trying again"
                                    : "no reader registered yet; trying again");
            Thread.sleep(1000);
            result = api.open("");
        }
        if (!succeeded(api, "open", result)) System.exit(1);
        int ct = api.getCardReader();
        System.out.println("reader: " + api.getReaderName() + " (signature API " + api.getApiVersion() + ")");

        boolean ok = false;
        // 2. The signature application on the card.
        if (succeeded(api, "init", api.init(ct))) {
            int card = api.getCard();
            ok = sign(api, card, hash, Path.of(args[1]), Path.of(args[2]));
            // 6. Close the application and the reader, so that other applications may use it.
            succeeded(api, "fini", api.fini(card));
        }
        succeeded(api, "close", api.close(ct));
        System.exit(ok ? 0 : 1);
    }
}
