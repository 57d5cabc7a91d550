// In-process servers found through the registry. Internal to the platform.
#pragma once

#include "objbase.h"

namespace qvx {

// The class object of a class whose module HKCR\CLSID\{clsid}\InprocServer32
// names, loading the module on first use.
HRESULT GetInprocServerClassObject(REFCLSID rclsid, DWORD dwClsContext, REFIID riid, LPVOID* ppv);

}  // namespace qvx
