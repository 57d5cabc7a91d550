// The DMO registry, kept in the system registry:
//   HKCR\DirectShow\MediaObjects\{clsid}              default value: the name;
//                                                     InputTypes, OutputTypes:
//                                                     the partial types, binary;
//                                                     subkey Keyed when keyed
//   HKCR\DirectShow\MediaObjects\Categories\{cat}\{clsid}
// Registration and unregistration are each one update of the store.
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "nomemory.h"
#include "dmoreg.h"
#include "objbase.h"
#include "qvx_platform_hooks.h"
#include "registry_store.h"
#include "text.h"

namespace {

using qvx::reg::Key;
using qvx::reg::Tree;

// Registers, removes, lists and describes DMOs by editing or reading a registry tree. The writing
// calls pass qvx::reg::Update a lambda that edits the tree, sets the changed flag and returns a
// Win32 code; the reading calls fill a local Tree through qvx::reg::Read and search that. DMOEnum
// filters the entries into a vector that a CEnumDmo then owns, so an enumerator does not see later
// registrations. FromStore turns the store's codes into HRESULTs, and a failure set through
// QvxDmoFailRegistration stops DMORegister and DMOUnregister before they reach the store.
const std::vector<std::u16string> kMediaObjects = {u"DirectShow", u"MediaObjects"};
const char16_t kCategories[] = u"Categories";
const char16_t kInputTypes[] = u"InputTypes";
const char16_t kOutputTypes[] = u"OutputTypes";
const char16_t kKeyed[] = u"Keyed";

// Shared by the whole process and atomic, since it can be set while other threads register; S_OK
// means no forced failure.
std::atomic<HRESULT> g_registrationFailure{S_OK};

// A Win32 code becomes a failure HRESULT: ERROR_FILE_NOT_FOUND (2) gives 0x80070002.
HRESULT FromStore(LONG rc) { return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(rc)); }

// Gives the braced text form used as a key name; CHARS_IN_GUID counts the terminator, which the
// string leaves out.
std::u16string GuidName(REFGUID guid) {
    OLECHAR text[CHARS_IN_GUID];
    StringFromGUID2(guid, text, CHARS_IN_GUID);
    return std::u16string(text, CHARS_IN_GUID - 1);
}

// The length test comes first so that key names such as Categories are turned down without being
// parsed.
bool ParseGuidName(const std::u16string& name, GUID* guid) {
    return name.size() == CHARS_IN_GUID - 1 && CLSIDFromString(name.c_str(), guid) == S_OK;
}

// Stores the array as its raw bytes, so the structure's layout is the stored format and
// StoredTypes must read it back with the same layout.
std::string TypesData(DWORD count, const DMO_PARTIAL_MEDIATYPE* types) {
    return std::string(reinterpret_cast<const char*>(types), count * sizeof(DMO_PARTIAL_MEDIATYPE));
}

// A missing value reads as no types, and bytes after the last whole record are dropped: at 32
// bytes a record, 70 bytes give 2 types. The bytes are copied out because the value's data need
// not be aligned for the structure.
std::vector<DMO_PARTIAL_MEDIATYPE> StoredTypes(Key* dmo, const char16_t* valueName) {
    std::vector<DMO_PARTIAL_MEDIATYPE> types;
    const qvx::reg::Value* v = dmo->FindValue(valueName);
    if (!v) return types;
    types.resize(v->data.size() / sizeof(DMO_PARTIAL_MEDIATYPE));
    if (!types.empty()) memcpy(types.data(), v->data.data(), types.size() * sizeof(DMO_PARTIAL_MEDIATYPE));
    return types;
}

// A filter of no types matches every DMO; otherwise one of the DMO's types
// must match one of the filter's, GUID_NULL matching anything.
bool TypesMatch(const std::vector<DMO_PARTIAL_MEDIATYPE>& have, DWORD cWant, const DMO_PARTIAL_MEDIATYPE* pWant) {
    // GUID_NULL is a wildcard only on the filter's side. Type and subtype must match within one
    // pair, so a filter of audio with a GUID_NULL subtype accepts stored audio/PCM. A DMO without
    // stored types fails every non-empty filter.
    if (cWant == 0) return true;
    for (const DMO_PARTIAL_MEDIATYPE& h : have)
        for (DWORD i = 0; i < cWant; ++i)
            if ((pWant[i].type == GUID_NULL || pWant[i].type == h.type) &&
                (pWant[i].subtype == GUID_NULL || pWant[i].subtype == h.subtype))
                return true;
    return false;
}

// DMORegister stores the terminator with the name, so trailing nulls are trimmed: "Abc" is 8
// bytes, read as 4 units and cut to 3. A missing value or one that is not a string gives an empty
// name.
std::u16string StoredName(Key* dmo) {
    const qvx::reg::Value* v = dmo->FindValue(u"");
    if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return std::u16string();
    std::u16string name(v->data.size() / sizeof(char16_t), u'\0');
    if (!name.empty()) memcpy(&name[0], v->data.data(), name.size() * sizeof(char16_t));
    while (!name.empty() && name.back() == u'\0') name.pop_back();
    return name;
}

struct Entry {
    CLSID clsid;
    std::u16string name;
};

// Walks its own copy of the results. The position never exceeds the number of entries, which keeps
// the unsigned subtractions in Next and Skip from wrapping.
class CEnumDmo final : public IEnumDMO {
public:
    CEnumDmo(std::vector<Entry> entries, size_t position) : m_entries(std::move(entries)), m_position(position) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IEnumDMO) return E_NOINTERFACE;
        *ppv = static_cast<IEnumDMO*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&m_cRef)); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because the member is gone once the object deletes itself.
        LONG c = InterlockedDecrement(&m_cRef);
        if (c == 0) delete this;
        return ULONG(c);
    }

    // Supplies up to cItemsToFetch entries and returns S_FALSE when fewer are left: with 2 left
    // and 5 asked for, it gives 2. Names may be null; otherwise the caller frees each string with
    // CoTaskMemFree.
    HRESULT STDMETHODCALLTYPE Next(DWORD cItemsToFetch, CLSID* pCLSID, WCHAR** Names, DWORD* pcItemsFetched) override {
        if (pcItemsFetched) *pcItemsFetched = 0;
        if (!pCLSID && cItemsToFetch) return E_POINTER;
        const size_t left = m_entries.size() - m_position;
        const DWORD n = static_cast<DWORD>(left < cItemsToFetch ? left : cItemsToFetch);
        if (Names) {
            for (DWORD i = 0; i < n; ++i) {
                const std::u16string& name = m_entries[m_position + i].name;
                Names[i] = static_cast<WCHAR*>(CoTaskMemAlloc((name.size() + 1) * sizeof(WCHAR)));
                // Frees the names already handed out and leaves the position alone, so a failed
                // call yields no items and can be repeated.
                if (!Names[i]) {
                    for (DWORD k = 0; k < i; ++k) {
                        CoTaskMemFree(Names[k]);
                        Names[k] = nullptr;
                    }
                    return E_OUTOFMEMORY;
                }
                memcpy(Names[i], name.c_str(), (name.size() + 1) * sizeof(WCHAR));
            }
        }
        for (DWORD i = 0; i < n; ++i) pCLSID[i] = m_entries[m_position + i].clsid;
        m_position += n;
        if (pcItemsFetched) *pcItemsFetched = n;
        return n == cItemsToFetch ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(DWORD cItemsToSkip) override {
        const size_t left = m_entries.size() - m_position;
        // Skipping too far stops at the end: at position 3 of 5, skipping 4 moves to 5 and returns
        // S_FALSE.
        if (cItemsToSkip > left) {
            m_position = m_entries.size();
            return S_FALSE;
        }
        m_position += cItemsToSkip;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        m_position = 0;
        return S_OK;
    }
    // The clone starts at the current position with its own copy of the entries, then moves
    // independently.
    HRESULT STDMETHODCALLTYPE Clone(IEnumDMO** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        try {
            CEnumDmo* clone = new (std::nothrow) CEnumDmo(m_entries, m_position);
            if (!clone) return E_OUTOFMEMORY;
            *ppEnum = clone;
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;   // copying the entries
        }
    }

private:
    // Private, so that the object can only be destroyed through Release.
    ~CEnumDmo() = default;

    // Starts at 1: the creator's reference passes to the caller of DMOEnum or Clone without an
    // AddRef.
    LONG volatile m_cRef = 1;
    std::vector<Entry> m_entries;
    size_t m_position;
};

}  // namespace

extern "C" {

// Registering a class again replaces its name, types and keyed state but only adds the new
// category, so earlier category listings stay.
HRESULT WINAPI DMORegister(LPCWSTR szName, REFCLSID clsidDMO, REFGUID guidCategory, DWORD dwFlags, DWORD cInTypes,
                           const DMO_PARTIAL_MEDIATYPE* pInTypes, DWORD cOutTypes,
                           const DMO_PARTIAL_MEDIATYPE* pOutTypes) try {
    if (!szName || (cInTypes && !pInTypes) || (cOutTypes && !pOutTypes)) return E_POINTER;
    if (FAILED(g_registrationFailure.load())) return g_registrationFailure.load();
    const std::u16string name(szName);
    const std::u16string clsid = GuidName(clsidDMO);
    const std::u16string category = GuidName(guidCategory);
    return FromStore(qvx::reg::Update([&](Tree& tree, bool* changed) {
        // Open needs somewhere to report creation, but the result is not used: the update is
        // marked changed in any case.
        bool created = false;
        Key* objects = &tree.roots[qvx::reg::kClassesRoot];
        for (const std::u16string& part : kMediaObjects) objects = objects->Open(part, &created);
        Key* dmo = objects->Open(clsid, &created);
        dmo->SetValue(u"", REG_SZ,
                      std::string(reinterpret_cast<const char*>(name.c_str()), (name.size() + 1) * sizeof(WCHAR)));
        dmo->SetValue(kInputTypes, REG_BINARY, TypesData(cInTypes, pInTypes));
        dmo->SetValue(kOutputTypes, REG_BINARY, TypesData(cOutTypes, pOutTypes));
        // Keyed is a subkey whose presence is the flag, so registering without the flag must
        // remove one left from before.
        if (dwFlags & DMO_REGISTERF_IS_KEYED)
            dmo->Open(kKeyed, &created);
        else
            dmo->subkeys.erase(kKeyed);
        objects->Open(kCategories, &created)->Open(category, &created)->Open(clsid, &created);
        *changed = true;
        return LONG(ERROR_SUCCESS);
    }));
} catch (const std::bad_alloc&) { return E_OUTOFMEMORY; }

HRESULT WINAPI DMOUnregister(REFCLSID clsidDMO, REFGUID guidCategory) try {
    if (FAILED(g_registrationFailure.load())) return g_registrationFailure.load();
    const std::u16string clsid = GuidName(clsidDMO);
    const std::u16string category = GuidName(guidCategory);
    // GUID_NULL as the category means every category.
    const bool everyCategory = guidCategory == GUID_NULL;
    return FromStore(qvx::reg::Update([&](Tree& tree, bool* changed) {
        Key* objects = tree.Walk(qvx::reg::kClassesRoot, kMediaObjects);
        if (!objects) return LONG(ERROR_FILE_NOT_FOUND);
        bool removed = false, listedElsewhere = false;
        if (Key* categories = objects->Find(kCategories)) {
            for (auto& c : categories->subkeys) {
                // The erase stands before the "or" so that it runs in each target category even
                // after an earlier one has set removed.
                const bool target = everyCategory || qvx::CompareNoCase(c.second->name, category) == 0;
                if (target)
                    removed = c.second->subkeys.erase(clsid) != 0 || removed;
                else if (c.second->Find(clsid))
                    listedElsewhere = true;
            }
        }
        // Counts the DMO's own entry too, so a DMO listed in no category can still be unregistered
        // with GUID_NULL.
        if (everyCategory) removed = objects->subkeys.count(clsid) != 0 || removed;
        // Leaves before the changed flag is set when there was nothing to remove.
        if (!removed) return LONG(ERROR_FILE_NOT_FOUND);
        // The DMO's own entry goes with its last listing.
        if (!listedElsewhere) objects->subkeys.erase(clsid);
        *changed = true;
        return LONG(ERROR_SUCCESS);
    }));
} catch (const std::bad_alloc&) { return E_OUTOFMEMORY; }

HRESULT WINAPI DMOEnum(REFGUID guidCategory, DWORD dwFlags, DWORD cInTypes, const DMO_PARTIAL_MEDIATYPE* pInTypes,
                       DWORD cOutTypes, const DMO_PARTIAL_MEDIATYPE* pOutTypes, IEnumDMO** ppEnum) try {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    if ((cInTypes && !pInTypes) || (cOutTypes && !pOutTypes)) return E_POINTER;
    Tree tree;
    LONG rc = qvx::reg::Read(&tree);
    if (rc != ERROR_SUCCESS) return FromStore(rc);
    std::vector<Entry> entries;
    Key* objects = tree.Walk(qvx::reg::kClassesRoot, kMediaObjects);
    // For GUID_NULL the DMO entries themselves are listed, otherwise the category's subkeys. A
    // missing root or category leaves this null, which gives an empty enumerator and S_OK rather
    // than an error.
    Key* listing = objects;
    if (objects && guidCategory != GUID_NULL) {
        Key* categories = objects->Find(kCategories);
        listing = categories ? categories->Find(GuidName(guidCategory)) : nullptr;
    }
    if (listing) {
        for (const auto& child : listing->subkeys) {
            CLSID clsid;
            if (!ParseGuidName(child.second->name, &clsid)) continue;
            // A category subkey is only a listing; types, name and keyed state come from the entry
            // under MediaObjects, and a listing without one is skipped.
            Key* dmo = objects->Find(child.second->name);
            if (!dmo) continue;
            if (dmo->Find(kKeyed) && !(dwFlags & DMO_ENUMF_INCLUDE_KEYED)) continue;
            // Input and output filters must both match.
            if (!TypesMatch(StoredTypes(dmo, kInputTypes), cInTypes, pInTypes) ||
                !TypesMatch(StoredTypes(dmo, kOutputTypes), cOutTypes, pOutTypes))
                continue;
            entries.push_back(Entry{clsid, StoredName(dmo)});
        }
    }
    CEnumDmo* e = new (std::nothrow) CEnumDmo(std::move(entries), 0);
    if (!e) return E_OUTOFMEMORY;
    *ppEnum = e;
    return S_OK;
} catch (const std::bad_alloc&) { return E_OUTOFMEMORY; }

HRESULT WINAPI DMOGetTypes(REFCLSID clsidDMO, ULONG ulInputTypesRequested, ULONG* pulInputTypesSupplied,
                           DMO_PARTIAL_MEDIATYPE* pInputTypes, ULONG ulOutputTypesRequested,
                           ULONG* pulOutputTypesSupplied, DMO_PARTIAL_MEDIATYPE* pOutputTypes) try {
    // Both counts are required even when no types are asked for, and they are zeroed before the
    // later checks so failures report none.
    if (!pulInputTypesSupplied || !pulOutputTypesSupplied) return E_POINTER;
    *pulInputTypesSupplied = 0;
    *pulOutputTypesSupplied = 0;
    if ((ulInputTypesRequested && !pInputTypes) || (ulOutputTypesRequested && !pOutputTypes)) return E_POINTER;
    Tree tree;
    LONG rc = qvx::reg::Read(&tree);
    if (rc != ERROR_SUCCESS) return FromStore(rc);
    Key* objects = tree.Walk(qvx::reg::kClassesRoot, kMediaObjects);
    Key* dmo = objects ? objects->Find(GuidName(clsidDMO)) : nullptr;
    if (!dmo) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    bool more = false;
    // Copies what fits and notes in more whether anything was left out: 3 stored and 2 requested
    // supplies 2 and makes the call return S_FALSE. Either direction is enough to set it.
    auto supply = [&](const char16_t* valueName, ULONG requested, ULONG* supplied, DMO_PARTIAL_MEDIATYPE* out) {
        std::vector<DMO_PARTIAL_MEDIATYPE> types = StoredTypes(dmo, valueName);
        *supplied = static_cast<ULONG>(types.size() < requested ? types.size() : requested);
        for (ULONG i = 0; i < *supplied; ++i) out[i] = types[i];
        more = more || types.size() > requested;
    };
    supply(kInputTypes, ulInputTypesRequested, pulInputTypesSupplied, pInputTypes);
    supply(kOutputTypes, ulOutputTypesRequested, pulOutputTypesSupplied, pOutputTypes);
    return more ? S_FALSE : S_OK;
} catch (const std::bad_alloc&) { return E_OUTOFMEMORY; }

HRESULT WINAPI DMOGetName(REFCLSID clsidDMO, WCHAR szName[80]) try {
    if (!szName) return E_POINTER;
    // Leaves an empty string for the caller if a later step fails.
    szName[0] = 0;
    Tree tree;
    LONG rc = qvx::reg::Read(&tree);
    if (rc != ERROR_SUCCESS) return FromStore(rc);
    Key* objects = tree.Walk(qvx::reg::kClassesRoot, kMediaObjects);
    Key* dmo = objects ? objects->Find(GuidName(clsidDMO)) : nullptr;
    if (!dmo) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    const std::u16string name = StoredName(dmo);
    // The buffer holds 80 characters, so a longer name is cut to 79 to leave room for the
    // terminator.
    const size_t n = name.size() < 79 ? name.size() : 79;
    memcpy(szName, name.data(), n * sizeof(WCHAR));
    szName[n] = 0;
    return S_OK;
} catch (const std::bad_alloc&) { return E_OUTOFMEMORY; }

// Any success code is stored as S_OK and so ends the forced failure.
void QvxDmoFailRegistration(HRESULT hr) { g_registrationFailure.store(FAILED(hr) ? hr : S_OK); }

}  // extern "C"
