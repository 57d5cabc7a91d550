// The container's property page: a chain editor that appends, inserts and
// removes hosted DMOs through the container's IQvxDmoManager, picking them
// from the DMO registry by category. Every edit takes effect at once, so
// the page is never dirty.
#pragma once

#include "page/AvailableDmoList.h"
#include "qvxdmo.h"
#include "support/PropertyPage.h"

class CQvxContainerDMOprop : public CQvxPropertyPage {
public:
    // pOuter is given only in the aggregated form.
    CQvxContainerDMOprop(IUnknown* pOuter, IUnknown* pInner);
    ~CQvxContainerDMOprop() override;

    // Plain creation when pOuter is null, aggregated creation otherwise.
    static HRESULT CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv);

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // The interface table, IUnknown excluded.
    HRESULT TableQueryInterface(REFIID riid, void** ppv);
    // Releases the marshaler, gives back the module lock, then frees the
    // available DMOs and releases the manager and the page site. The dialog
    // is Deactivate's to destroy.
    void Teardown();

    // IPropertyPage
    HRESULT STDMETHODCALLTYPE SetObjects(ULONG cObjects, IUnknown** ppUnk) override;

private:
    template <class T>
    friend HRESULT QvxCreateComObject(IUnknown* pOuter, REFIID riid, void** ppv);

    IUnknown* Identity();
    HRESULT CreateMarshaler(IUnknown* pControlling);

    // The chain editor (ChainEditor.cpp).
    INT_PTR OnInitDialog() override;
    INT_PTR OnCommand(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    void OnAppend();
    void OnInsert();
    void OnRemove();
    void OnRemoveAll();
    void FillAvailableList(REFGUID guidCategory);
    void FillCascadedList();
    LRESULT CurrentSelection(int idList);
    void ReportRefusal(LPCSTR pszText);

    LONG volatile m_cRefObject;
    IUnknown* m_pUnkMarshaler;   // inner unknown of the free-threaded marshaler
    IUnknown* m_pOuter;          // not counted; null in the plain form
    IQvxDmoManager* m_pManager;  // the edited container, null until SetObjects
    CAvailableDmoList m_AvailableDmos;
};
