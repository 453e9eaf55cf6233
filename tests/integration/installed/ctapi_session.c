/* A CT-API program as an application builds it against an installed suite: linked with the installed
   reader library, it opens the reader on a port, resets the terminal, asks for the card's answer to reset,
   selects the card's application and closes the reader. Prints each exchange; exit code 0 when every
   step answered as expected. Usage: ctapi_session PORT */
#include <stdio.h>
#include <stdlib.h>

typedef unsigned short WORD;
typedef unsigned char BYTE;

signed char reader_init(WORD ctn, WORD pn);
signed char reader_data(WORD ctn, BYTE* dad, BYTE* sad, WORD lenc, BYTE* command, WORD* lenr, BYTE* response);
signed char reader_close(WORD ctn);

static int step(const char* name, BYTE dad, BYTE* command, WORD length, unsigned expected) {
    BYTE answer[300];
    BYTE d = dad, s = 2;
    WORD got = sizeof answer;
    const signed char result = reader_data(1, &d, &s, length, command, &got, answer);
    printf("%-20s result %d, answer", name, result);
    for (WORD i = 0; i < got; ++i) printf(" %02X", answer[i]);
    printf("\n");
    return result == 0 && got >= 2 && ((unsigned)answer[got - 2] << 8 | answer[got - 1]) == expected;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    const WORD port = (WORD)atoi(argv[1]);
    const signed char init = reader_init(1, port);
    printf("%-20s ctn 1, port %u -> result %d\n", "reader_init", port, init);
    if (init != 0) return 1;
    BYTE reset[] = {0x20, 0x11, 0x00, 0x00, 0x00};
    BYTE request[] = {0x20, 0x12, 0x01, 0x01, 0x00};
    BYTE select[] = {0x00, 0xA4, 0x04, 0x0C, 0x08, 0xD2, 0x76, 0x00, 0x01, 0x99, 0x4B, 0x56, 0x01};
    int ok = step("RESET CT", 1, reset, sizeof reset, 0x9000);
    ok = step("REQUEST ICC", 1, request, sizeof request, 0x9001) && ok;
    ok = step("SELECT application", 0, select, sizeof select, 0x9000) && ok;
    const signed char closed = reader_close(1);
    printf("%-20s ctn 1 -> result %d\n", "reader_close", closed);
    return ok && closed == 0 ? 0 : 1;
}
