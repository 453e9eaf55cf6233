/* The C interface of the signature-card API (quillet.dll): the zka_sig_ exports. Every export returns the
   result code and ends with errLen (in/out) and errCode (at least 6 bytes) for the result's error bytes. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define ZKA_SIG_API __attribute__((visibility("default")))

typedef struct {
    int len;
    const unsigned char* data;
} ZkaSigBlob;

typedef struct {
    int len;
    unsigned char data[256];
} ZkaSigKeyBuf;

ZKA_SIG_API int zka_sig_open(int* ctHandle, char readerName[80], char apiVersion[20], char ktVersion[20],
                             char vendor[80], int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_close(int ctHandle, int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_alive(int cardHandle, int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_get_info(int ctHandle, int* infoLen, char* info, int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_card_available(int ctHandle, int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_card_account_connected(int cardHandle, unsigned char* connected, int* errLen,
                                               unsigned char* errCode);
ZKA_SIG_API int zka_sig_init_signature_application(int ctHandle, int* cardHandle, unsigned char efId[24],
                                                   unsigned char efGdo[12], unsigned char* keyFlag, int* errLen,
                                                   unsigned char* errCode);
ZKA_SIG_API int zka_sig_fini_signature_application(int cardHandle, int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_get_key_info(int cardHandle, int keySel1, int keySel2, int* keyInfoLen,
                                     unsigned char* keyInfo, int* errLen, unsigned char* errCode);
ZKA_SIG_API int zka_sig_get_prot_data(int cardHandle, int* protLen, unsigned char* protData, int* errLen,
                                      unsigned char* errCode);

#ifdef __cplusplus
}
#endif
