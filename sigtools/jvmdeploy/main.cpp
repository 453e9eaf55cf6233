// jvmdeploy: installs the signature API's Java bridge into the machine's Java runtimes.
#include <cstdio>
#include <cstring>

#include "sigtools/jvmdeploy/jvm_deploy_app.h"

int main(int argc, char** argv) {
    // The shell's question for the usage: answered on the standard output, nothing copied or started.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(CJvmDeployApp::Usage(), stdout);
        return 0;
    }
    CJvmDeployApp app;
    return app.Run(argc, argv);
}
