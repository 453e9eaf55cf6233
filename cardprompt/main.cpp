// cardprompt: the PIN prompt the PC/SC service starts for each secure PIN operation on a keypad
// reader, reading the prompt pipe named by "-p".
#include "cardprompt/app/kavira_pcsc_ui_app.h"

int main(int argc, char** argv) {
    CKaviraPcScUIApp app;
    app.SetArguments(argc, argv);
    return app.Run(argc, argv);
}
