// The banking ini tool: registers the suite's readers in the home-banking kernel's ini file.
#include "bankini/setup_fundaro_app.h"

int main(int argc, char** argv) {
    CSetupFundaroApp app;
    return app.Run(argc, argv);
}
