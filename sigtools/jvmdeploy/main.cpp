// jvmdeploy: installs the signature API's Java bridge into the machine's Java runtimes.
#include "sigtools/jvmdeploy/jvm_deploy_app.h"

int main(int argc, char** argv) {
    CJvmDeployApp app;
    return app.Run(argc, argv);
}
