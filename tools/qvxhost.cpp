// qvxhost: runs audio through a chain of DMOs hosted in the container, and
// lists, inspects and saves chains. The container and the DMOs are created
// through the registry, as any client creates them: their modules must be
// registered (qvxregsvr) in the registry in use (QVX_REGISTRY_FILE).
#include "tools/host/Args.h"
#include "tools/host/Commands.h"

int main(int argc, char** argv) {
    host::Options opt;
    const int rc = host::ParseArgs(argc, argv, &opt);
    if (rc >= 0) return rc;
    CoInitialize(nullptr);
    int status = 0;
    switch (opt.command) {
    case host::Command::List: status = host::RunList(opt); break;
    case host::Command::Info: status = host::RunInfo(opt); break;
    case host::Command::Show: status = host::RunShow(opt); break;
    default: status = host::RunProcess(opt); break;
    }
    // Everything is released: the modules can go.
    CoFreeUnusedLibraries();
    CoUninitialize();
    return status;
}
