/* Signs a file with the signature card in the configured reader and writes the signature and the signing
   certificate: the road of one signature through the signature API, as quillet/README.md tells it.

     sign_file DOCUMENT SIGNATURE CERTIFICATE

   DOCUMENT's SHA-256 is signed with RSA (PKCS #1 v1.5); the signature PIN is typed on the reader's PIN
   pad. SIGNATURE gets the raw signature, CERTIFICATE the card's signature certificate (DER), so that

     openssl x509 -inform DER -in CERTIFICATE -pubkey -noout > key.pem
     openssl dgst -sha256 -verify key.pem -signature SIGNATURE DOCUMENT

   says "Verified OK". Build it against the installed API (the hash is OpenSSL's):

     cc sign_file.c $(pkg-config --cflags --libs quillet libcrypto) -o sign_file

   Exit status 0 on success, 1 when a call failed (the failed call, its result code and error bytes are
   printed), 2 for wrong arguments or a file that cannot be read or written. */
#define _POSIX_C_SOURCE 200809L
#include <openssl/evp.h>
#include <zka_sig_api.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* Prints a failed call with its result code and error bytes; true when the call succeeded. errLen is set
   back to the size of errCode for the next call. */
static int succeeded(const char* call, int result, int* errLen, const unsigned char* errCode) {
    int i, length = *errLen;
    *errLen = ZKA_SIG_ERR_BYTES;
    if (result == ZKA_SIG_OK) return 1;
    fprintf(stderr, "%s: result %d, error bytes", call, result);
    for (i = 0; i < length && i < ZKA_SIG_ERR_BYTES; ++i) fprintf(stderr, " %02X", errCode[i]);
    fprintf(stderr, "\n");
    return 0;
}

/* The two error bytes of a ZKA_SIG_ERR_CALL result as one number (ZKA_SIG_CALL_...). */
static int call_error(int errLen, const unsigned char* errCode) {
    return errLen == 2 ? (errCode[0] << 8) | errCode[1] : -1;
}

static int sha256_of_file(const char* name, unsigned char hash[32]) {
    unsigned char block[65536];
    size_t got;
    unsigned int length = 0;
    int ok;
    FILE* file = fopen(name, "rb");
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (file == NULL || context == NULL) {
        if (file != NULL) fclose(file);
        EVP_MD_CTX_free(context);
        return 0;
    }
    ok = EVP_DigestInit_ex(context, EVP_sha256(), NULL);
    while (ok && (got = fread(block, 1, sizeof block, file)) > 0) ok = EVP_DigestUpdate(context, block, got);
    ok = ok && !ferror(file) && EVP_DigestFinal_ex(context, hash, &length) && length == 32;
    fclose(file);
    EVP_MD_CTX_free(context);
    return ok;
}

static int write_file(const char* name, const unsigned char* data, int length) {
    FILE* file = fopen(name, "wb");
    int ok = file != NULL && fwrite(data, 1, (size_t)length, file) == (size_t)length;
    if (file != NULL && fclose(file) != 0) ok = 0;
    return ok;
}

int main(int argc, char** argv) {
    unsigned char hash[32];
    char reader[ZKA_SIG_READER_NAME] = ""; /* empty: the reader the configuration names */
    char apiVersion[ZKA_SIG_VERSION_TEXT], ktVersion[ZKA_SIG_VERSION_TEXT], vendor[ZKA_SIG_READER_NAME];
    unsigned char efId[24], efGdo[12], keyFlag = 0, triesLeft = 0;
    unsigned char certificate[4096], signature[512];
    unsigned char err[ZKA_SIG_ERR_BYTES];
    int errLen = ZKA_SIG_ERR_BYTES, ct = 0, card = 0, result, attempt;
    int certLen = (int)sizeof certificate, sigLen = (int)sizeof signature;
    int ok = 0;

    if (argc != 4) {
        fprintf(stderr, "usage: %s DOCUMENT SIGNATURE CERTIFICATE\n", argv[0]);
        return 2;
    }
    if (!sha256_of_file(argv[1], hash)) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }

    /* 1. Open the reader. Neither another application holding it (1, 02) nor a reader plugged a moment
     *    ago that the PC/SC service is still registering (3, 00 05: no reader yet) is a failure of ours:
     *    try again for a while. */
    for (attempt = 0;; ++attempt) {
        int busy, unregistered;
        errLen = ZKA_SIG_ERR_BYTES;
        result = zka_sig_open(&ct, reader, apiVersion, ktVersion, vendor, &errLen, err);
        busy = result == ZKA_SIG_ERR_READER && errLen == 1 && err[0] == 0x02;
        unregistered = result == ZKA_SIG_ERR_CALL && errLen == 2 && err[0] == 0x00 && err[1] == 0x05;
        if (!(busy || unregistered) || attempt == 10) break;
        fprintf(stderr, busy ? "the reader is in use by another application; trying again\n"
                             : "no reader registered yet; trying again\n");
        nanosleep(&(struct timespec){.tv_sec = 1}, NULL);
    }
    if (!succeeded("zka_sig_open", result, &errLen, err)) return 1;
    printf("reader: %.80s (signature API %.20s)\n", reader, apiVersion);

    /* 2. Open the signature application on the card. */
    result = zka_sig_init_signature_application(ct, &card, efId, efGdo, &keyFlag, &errLen, err);
    if (!succeeded("zka_sig_init_signature_application", result, &errLen, err)) goto close_reader;

    /* 3. A blocked PIN cannot sign: say so before the user types a PIN for nothing. */
    result = zka_sig_get_fbz_signature_pin(card, &triesLeft, &errLen, err);
    if (!succeeded("zka_sig_get_fbz_signature_pin", result, &errLen, err)) goto close_card;
    if (triesLeft == 0) {
        fprintf(stderr, "the signature PIN is blocked: it must be reset with the reset code first\n");
        goto close_card;
    }

    /* 4. The certificate that verifies the signature. */
    result = zka_sig_read_certificate(card, ZKA_SIG_CERT_SIGNATURE, &certLen, certificate, &errLen, err);
    if (!succeeded("zka_sig_read_certificate", result, &errLen, err)) goto close_card;
    if (certLen == 0) {
        fprintf(stderr, "the card holds no signature certificate\n");
        goto close_card;
    }

    /* 5. The signature: blocks until the PIN is typed on the reader (or the entry ends). */
    printf("type the signature PIN on the reader's PIN pad (%d tries left)\n", triesLeft);
    fflush(stdout);
    result = zka_sig_digital_signature(card, (int)strlen(ZKA_SIG_ALG_SHA256_RSA), ZKA_SIG_ALG_SHA256_RSA,
                                       (int)sizeof hash, hash, &sigLen, signature, &errLen, err);
    if (result == ZKA_SIG_ERR_CALL && call_error(errLen, err) == ZKA_SIG_CALL_UNKNOWN_ALGORITHM)
        fprintf(stderr, "the card does not sign SHA-256 with RSA\n");
    if (result == ZKA_SIG_ERR_TERMINAL && errLen == 6 && err[2] == 0x02 && err[3] == 0x09)
        fprintf(stderr, "the PIN entry was cancelled\n");
    if (!succeeded("zka_sig_digital_signature", result, &errLen, err)) goto close_card;

    if (!write_file(argv[2], signature, sigLen) || !write_file(argv[3], certificate, certLen)) {
        fprintf(stderr, "cannot write %s or %s\n", argv[2], argv[3]);
        ok = -1;
    } else {
        printf("signature: %d bytes in %s, certificate: %d bytes in %s\n", sigLen, argv[2], certLen, argv[3]);
        ok = 1;
    }

close_card:
    /* 6. Close the application and the reader, so that other applications may use it. */
    result = zka_sig_fini_signature_application(card, &errLen, err);
    succeeded("zka_sig_fini_signature_application", result, &errLen, err);
close_reader:
    result = zka_sig_close(ct, &errLen, err);
    succeeded("zka_sig_close", result, &errLen, err);
    return ok == 1 ? 0 : ok == -1 ? 2 : 1;
}
