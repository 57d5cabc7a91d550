/*
 * Turns the text of a --chain list into entries, finds the DMO an entry names, and sets its
 * parameters from text. ParseChainList splits the list without looking anything up, so a
 * misspelled name comes to light in FindDmo, which tries a CLSID, then the sample table, then the
 * registry through ListDmos. SetParamText works on a created DMO and takes units and ranges from
 * what GetParams reports, so the host holds no parameter table of its own. The remaining functions
 * read names, categories and module paths from the registry for display. Failures come back as
 * false with a message, or as an HRESULT.
 */
#include "tools/host/ChainList.h"

#include "tools/host/Report.h"
#include "samples/SampleNames.h"
#include "support/ComPtr.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace host {

// One pass of the loop handles one entry, with i at its first character and end at the comma after
// it. For delay=250ms:feedback=0.3 the name stops at the first = or :, the part up to the colon
// becomes the parameter with the empty name (250ms), and the loop over p adds feedback with 0.3.
// On failure pNodes keeps the entries parsed so far.
bool ParseChainList(const std::string& list, std::vector<ChainEntry>* pNodes, std::string* pError) {
    pNodes->clear();
    if (list.empty()) return true;     // the empty chain passes audio through
    size_t i = 0;
    for (;;) {
        ChainEntry node;
        std::string head;
        // A registered name in quotes may hold any character but the quote.
        if (i < list.size() && list[i] == '"') {
            // The quoted part is skipped before the comma is looked for, so a comma, = or : inside
            // a registered name does not split the entry.
            const size_t close = list.find('"', i + 1);
            if (close == std::string::npos) {
                *pError = "--chain: no closing quote after " + list.substr(i);
                return false;
            }
            node.name = list.substr(i + 1, close - i - 1);
            i = close + 1;
            if (node.name.empty()) {
                *pError = "--chain: empty DMO name";
                return false;
            }
        }
        size_t end = list.find(',', i);
        if (end == std::string::npos) end = list.size();
        std::string rest = list.substr(i, end - i);
        if (node.name.empty()) {
            // With neither = nor : in the entry, stop is npos: the whole text is the name and rest
            // must be emptied by hand, since substr(npos) would throw.
            const size_t stop = rest.find_first_of("=:");
            node.name = rest.substr(0, stop);
            rest = stop == std::string::npos ? std::string() : rest.substr(stop);
            if (node.name.empty()) {
                *pError = "--chain: empty entry" + (rest.empty() ? std::string() : " before " + rest);
                return false;
            }
        }
        // rest: [=value][:param=value...]
        size_t p = 0;
        if (!rest.empty() && rest[0] == '=') {
            const size_t colon = rest.find(':');
            node.params.emplace_back("", rest.substr(1, colon == std::string::npos ? std::string::npos : colon - 1));
            p = colon == std::string::npos ? rest.size() : colon;
        } else if (!rest.empty() && rest[0] != ':') {
            *pError = "--chain: expected , = or : after " + node.name + ": " + rest;
            return false;
        }
        // p stands on the colon before a parameter, or at the end of rest. A trailing colon leaves
        // an empty part and is refused, as is =0.3 without a name. An empty value passes here and
        // is refused by SetParamText as not a number.
        while (p < rest.size()) {
            const size_t colon = rest.find(':', p + 1);
            const std::string part = rest.substr(p + 1, colon == std::string::npos ? std::string::npos : colon - p - 1);
            const size_t eq = part.find('=');
            if (eq == std::string::npos || eq == 0) {
                *pError = "--chain: expected param=value after " + node.name + ": " + part;
                return false;
            }
            node.params.emplace_back(part.substr(0, eq), part.substr(eq + 1));
            p = colon == std::string::npos ? rest.size() : colon;
        }
        pNodes->push_back(node);
        // A comma at the very end leaves end below the list's size, so the loop runs once more,
        // finds an empty entry and refuses the list.
        if (end >= list.size()) break;
        i = end + 1;
    }
    return true;
}

const char* SampleListName(REFCLSID clsid) {
    for (const SampleDmoName& n : kSampleDmoNames)
        if (IsEqualCLSID(*n.pclsid, clsid)) return n.pszName;
    return nullptr;
}

// The zero flags and the absent type lists put no type condition on the enumeration. An
// enumeration that ends normally gives S_FALSE, which is turned into S_OK; an error midway is
// returned, with the entries read before it left in pEntries.
HRESULT ListDmos(REFGUID category, std::vector<DmoEntry>* pEntries) {
    pEntries->clear();
    ComPtr<IEnumDMO> pEnum;
    HRESULT hr = DMOEnum(category, 0, 0, nullptr, 0, nullptr, pEnum.Put());
    if (FAILED(hr)) return hr;
    CLSID clsid;
    WCHAR* pName = nullptr;
    while ((hr = pEnum->Next(1, &clsid, &pName, nullptr)) == S_OK) {
        DmoEntry e;
        e.clsid = clsid;
        e.name = pName ? Narrow(pName) : std::string();
        const char* psz = SampleListName(clsid);
        e.listName = psz ? psz : "";
        pEntries->push_back(e);
        // The enumerator allocates the name for the caller, who must free it. The pointer is
        // cleared so that the next turn cannot see a freed one.
        CoTaskMemFree(pName);
        pName = nullptr;
    }
    return FAILED(hr) ? hr : S_OK;
}

// A well-formed CLSID succeeds even when nothing is registered under it; the entry then has an
// empty name, and it is for the caller to notice. List names are compared exactly and come before
// registered names, which ignore case. If two DMOs share a registered name, the first one
// enumerated is taken.
bool FindDmo(const std::string& spelled, DmoEntry* pEntry, std::string* pError) {
    // The --chain spelling of a registered name, in double quotes, is taken too.
    std::string name = spelled;
    // The size test keeps a single quote character, which is both front and back, from being
    // stripped as a pair.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    GUID clsid;
    if (ParseGuid(name, &clsid) || ParseGuid("{" + name + "}", &clsid)) {
        pEntry->clsid = clsid;
        WCHAR wname[80];
        pEntry->name = SUCCEEDED(DMOGetName(clsid, wname)) ? Narrow(wname) : std::string();
        const char* psz = SampleListName(clsid);
        pEntry->listName = psz ? psz : "";
        return true;
    }
    for (const SampleDmoName& n : kSampleDmoNames) {
        if (name == n.pszName) {
            pEntry->clsid = *n.pclsid;
            pEntry->listName = n.pszName;
            WCHAR wname[80];
            pEntry->name = SUCCEEDED(DMOGetName(*n.pclsid, wname)) ? Narrow(wname) : std::string(n.pszName);
            return true;
        }
    }
    std::vector<DmoEntry> all;
    HRESULT hr = ListDmos(GUID_NULL, &all);
    if (FAILED(hr)) {
        *pError = "cannot read the DMO registry: " + HrText(hr) + RegistryInUse();
        return false;
    }
    for (const DmoEntry& e : all) {
        if (EqualsNoCase(e.name, name)) {
            *pEntry = e;
            return true;
        }
    }
    std::string names;
    for (const SampleDmoName& n : kSampleDmoNames) names += std::string(names.empty() ? "" : ", ") + n.pszName;
    *pError = "unknown DMO: " + name + " (not a list name, " + names +
              ", nor a registered name, nor a {CLSID}; see qvxhost list)";
    return false;
}

namespace {
const struct {
    const GUID* pCategory;
    const char* pszName;
} kCategories[] = {
    {&DMOCATEGORY_AUDIO_EFFECT, "audio effect"},
    {&DMOCATEGORY_VIDEO_EFFECT, "video effect"},
    {&DMOCATEGORY_AUDIO_DECODER, "audio decoder"},
    {&DMOCATEGORY_AUDIO_ENCODER, "audio encoder"},
    {&DMOCATEGORY_VIDEO_DECODER, "video decoder"},
    {&DMOCATEGORY_VIDEO_ENCODER, "video encoder"},
    {&DMOCATEGORY_AUDIO_CAPTURE_EFFECT, "audio capture effect"},
};
}  // namespace

std::string CategoryName(REFGUID category) {
    for (const auto& c : kCategories)
        if (IsEqualGUID(*c.pCategory, category)) return c.pszName;
    return GuidText(category);
}

// Enumerates the known categories one after the other and looks for the class in each. A category
// that cannot be read is skipped, so the result may be empty without an error.
std::vector<std::string> DmoCategories(REFCLSID clsid) {
    std::vector<std::string> names;
    for (const auto& c : kCategories) {
        std::vector<DmoEntry> entries;
        if (FAILED(ListDmos(*c.pCategory, &entries))) continue;
        for (const DmoEntry& e : entries)
            if (IsEqualCLSID(e.clsid, clsid)) names.push_back(c.pszName);
    }
    return names;
}

std::string DmoModule(REFCLSID clsid) {
    OLECHAR wide[CHARS_IN_GUID];
    StringFromGUID2(clsid, wide, CHARS_IN_GUID);
    std::vector<WCHAR> key;
    Widen("CLSID\\" + GuidText(clsid) + "\\InprocServer32", &key);
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.data(), 0, KEY_READ, &h) != ERROR_SUCCESS) return std::string();
    WCHAR value[1024];
    // One WCHAR is held back because a registry string need not end in a null. At most 2046 bytes
    // are read, so the terminator goes to index 1023 at the latest. A longer value makes the query
    // fail and the path stays empty.
    DWORD cb = sizeof(value) - sizeof(WCHAR);
    DWORD type = 0;
    std::string path;
    if (RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &cb) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        value[cb / sizeof(WCHAR)] = 0;
        path = Narrow(value);
    }
    RegCloseKey(h);
    return path;
}

// The strings are copied into ParamInfo, so the list can be used after the interface is released.
// On an error midway, the parameters read before it stay in the list.
HRESULT GetParams(IUnknown* pDmo, std::vector<ParamInfo>* pParams) {
    pParams->clear();
    ComPtr<IQvxSampleParams> p;
    HRESULT hr = pDmo->QueryInterface(IID_IQvxSampleParams, p.PutVoid());
    if (FAILED(hr)) return hr;
    DWORD c = 0;
    hr = p->GetParameterCount(&c);
    if (FAILED(hr)) return hr;
    for (DWORD i = 0; i < c; ++i) {
        SampleParamInfo si;
        hr = p->GetParameterInfo(i, &si);
        if (FAILED(hr)) return hr;
        ParamInfo info;
        info.name = si.pszName ? si.pszName : "";
        info.unit = si.pszUnit ? si.pszUnit : "";
        info.minValue = si.minValue;
        info.maxValue = si.maxValue;
        info.defaultValue = si.defaultValue;
        info.fInteger = si.fInteger;
        pParams->push_back(info);
    }
    return S_OK;
}

HRESULT GetParamValue(IUnknown* pDmo, const std::string& name, double* pValue) {
    ComPtr<IQvxSampleParams> p;
    HRESULT hr = pDmo->QueryInterface(IID_IQvxSampleParams, p.PutVoid());
    if (FAILED(hr)) return hr;
    return p->GetParameter(name.c_str(), pValue);
}

bool TakesDb(const ParamInfo& info) { return info.unit.empty() && info.maxValue > 1; }

std::string ValueText(double v, const std::string& unit) {
    char s[32];
    // %g gives up to six significant digits and drops trailing zeros, so 0.5 prints as 0.5 and 250
    // as 250.
    snprintf(s, sizeof(s), "%g", v);
    return s + (unit.empty() ? std::string() : " " + unit);
}

// Looks up the parameter, splits the text into number and unit, converts to the parameter's own
// unit, and checks the range before the DMO sees the value. An empty name takes the first
// parameter the DMO lists, which is how gain=0.5 works.
bool SetParamText(IUnknown* pDmo, const std::string& dmoName, const std::string& name, const std::string& text,
                  std::string* pError) {
    std::vector<ParamInfo> params;
    if (FAILED(GetParams(pDmo, &params)) || params.empty()) {
        *pError = dmoName + " has no parameters the host can set";
        return false;
    }
    const ParamInfo* pInfo = nullptr;
    for (const ParamInfo& p : params)
        if (name.empty() || name == p.name) {
            pInfo = &p;
            break;
        }
    if (!pInfo) {
        std::string names;
        for (const ParamInfo& p : params) names += std::string(names.empty() ? "" : ", ") + p.name;
        *pError = dmoName + " has no parameter " + name + " (it has " + names + ")";
        return false;
    }
    const std::string what = dmoName + " " + pInfo->name + "=" + text;
    char* end = nullptr;
    // strtod stops at the first character that is not part of the number, and what is left is the
    // unit: 250ms gives 250 and ms. The words inf and nan parse too, hence the isfinite test.
    double v = strtod(text.c_str(), &end);
    if (text.empty() || end == text.c_str() || !std::isfinite(v)) {
        *pError = what + ": not a number";
        return false;
    }
    std::string unit = end;
    while (!unit.empty() && unit[0] == ' ') unit.erase(0, 1);
    std::string accepted = pInfo->unit.empty() ? "no unit" : pInfo->unit;
    if (unit.empty() || EqualsNoCase(unit, pInfo->unit)) {
        // the parameter's own unit
    } else if (TakesDb(*pInfo) && EqualsNoCase(unit, "dB")) {
        // Decibels become an amplitude factor: -6dB gives 10 to the power -0.3, about 0.501.
        v = std::pow(10.0, v / 20.0);
    } else if (EqualsNoCase(pInfo->unit, "ms") && EqualsNoCase(unit, "s")) {
        v *= 1000.0;
    } else {
        if (TakesDb(*pInfo)) accepted = "a factor or dB";
        if (EqualsNoCase(pInfo->unit, "ms")) accepted = "ms or s";
        *pError = what + ": unit " + unit + " not understood; " + pInfo->name + " takes " + accepted;
        return false;
    }
    const std::string range = pInfo->name + " takes " + ValueText(pInfo->minValue, pInfo->unit) + " to " +
                              ValueText(pInfo->maxValue, pInfo->unit) + (pInfo->fInteger ? ", whole numbers" : "");
    // The check comes after the conversion, so the limits and the whole-number rule apply to the
    // converted value. Written as a negated test, it would also refuse a NaN. The message adds the
    // converted value when another unit was given: 20dB is shown with (10).
    if (!(v >= pInfo->minValue && v <= pInfo->maxValue) || (pInfo->fInteger && v != std::floor(v))) {
        *pError = what + (unit.empty() || EqualsNoCase(unit, pInfo->unit) ? std::string()
                                                                            : " (" + ValueText(v, pInfo->unit) + ")") +
                  " is out of range: " + range;
        return false;
    }
    ComPtr<IQvxSampleParams> p;
    HRESULT hr = pDmo->QueryInterface(IID_IQvxSampleParams, p.PutVoid());
    if (SUCCEEDED(hr)) hr = p->SetParameter(pInfo->name.c_str(), v);
    if (FAILED(hr)) {
        *pError = what + ": refused (" + HrText(hr) + "); " + range;
        return false;
    }
    return true;
}

}  // namespace host
