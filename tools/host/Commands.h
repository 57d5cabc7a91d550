// The host's commands. Each returns the exit status.
#pragma once

#include "tools/host/Args.h"

namespace host {

int RunProcess(Options opt);    // process and save
int RunList(const Options& opt);
int RunInfo(const Options& opt);
int RunShow(const Options& opt);

}  // namespace host
