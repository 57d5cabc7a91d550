// Everything a DMO needs in one include.
#pragma once

#include "mediaerr.h"
#include "mediaobj.h"
#include "dmoreg.h"
#include "dmort.h"
