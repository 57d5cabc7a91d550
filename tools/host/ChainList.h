// The chain list of --chain, and how the host finds registered
// DMOs by name and sets their parameters from text.
#pragma once

#include "support/sdk.h"

#include <string>
#include <utility>
#include <vector>

namespace host {

struct ChainEntry {
    std::string name;       // as written: a list name, a registered name or a {CLSID}
    std::vector<std::pair<std::string, std::string>> params;   // empty name: the primary parameter
};

// Splits "gain=0.5,\"QVX Sample Copy\",delay=250ms:feedback=0.3". False
// with *pError for an empty entry, a missing quote or a parameter without '='.
bool ParseChainList(const std::string& list, std::vector<ChainEntry>* pNodes, std::string* pError);

// A registered DMO.
struct DmoEntry {
    CLSID clsid = GUID_NULL;
    std::string name;       // registered name
    std::string listName;   // the sample's short name; empty for other DMOs
};

// Finds a DMO by list name, registered name (case-insensitive, bare or in
// double quotes) or CLSID (with or without braces).
// False with *pError naming what was looked for.
bool FindDmo(const std::string& name, DmoEntry* pEntry, std::string* pError);
// The registered DMOs of a category (GUID_NULL: all).
HRESULT ListDmos(REFGUID category, std::vector<DmoEntry>* pEntries);
// The list name of a sample class; null for other classes.
const char* SampleListName(REFCLSID clsid);
// The categories a DMO is registered in, by name.
std::vector<std::string> DmoCategories(REFCLSID clsid);
std::string CategoryName(REFGUID category);
// The module registered for a class (InprocServer32); empty when none.
std::string DmoModule(REFCLSID clsid);

// A parameter a DMO offers.
struct ParamInfo {
    std::string name;
    std::string unit;
    double minValue = 0, maxValue = 0, defaultValue = 0;
    bool fInteger = false;
};
// The parameters of a DMO; E_NOINTERFACE for one that offers none the host can set.
HRESULT GetParams(IUnknown* pDmo, std::vector<ParamInfo>* pParams);
HRESULT GetParamValue(IUnknown* pDmo, const std::string& name, double* pValue);
// Sets a parameter given as text: a number with the parameter's unit, or
// dB for a factor, or s for a time in ms. False with *pError saying why
// (unknown name, bad unit, out of range with the range).
bool SetParamText(IUnknown* pDmo, const std::string& dmoName, const std::string& name, const std::string& text,
                  std::string* pError);
// A gain factor (no unit, able to amplify) may be given in dB; a plain
// proportion (feedback, mix) may not.
bool TakesDb(const ParamInfo& info);
// Text for a value in its unit, e.g. "250 ms".
std::string ValueText(double v, const std::string& unit);

}  // namespace host
