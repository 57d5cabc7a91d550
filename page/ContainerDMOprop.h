// The container's property page: a chain editor that appends, inserts and
// removes hosted DMOs through the container's IQvxDmoManager, picking them
// from the DMO registry by category. Every edit takes effect at once, so
// the page is never dirty.
#pragma once

#include "page/AvailableDmoList.h"
#include "qvxdmo.h"
#include "support/ComObject.h"
#include "support/PropertyPage.h"

class CQvxContainerDMOprop;
using CQvxContainerDMOpropBase = CQvxComObject<CQvxContainerDMOprop, QvxFace<IPropertyPage, IID_IPropertyPage>>;

class CQvxContainerDMOprop : public CQvxPropertyPage, public CQvxContainerDMOpropBase {
public:
    // pOuter is given only in the aggregated form.
    CQvxContainerDMOprop(IUnknown* pOuter, IUnknown* pInner);
    ~CQvxContainerDMOprop() override;

    // Plain creation when pOuter is null, aggregated creation otherwise.
    static HRESULT CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv);

    // IUnknown
    QVX_COM_OBJECT_IUNKNOWN()

    // Releases the marshaler, gives back the module lock, then frees the
    // available DMOs and releases the manager and the page site. The dialog
    // is Deactivate's to destroy.
    void Teardown();

    // IPropertyPage
    HRESULT STDMETHODCALLTYPE SetObjects(ULONG cObjects, IUnknown** ppUnk) override;

private:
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

    IQvxDmoManager* m_pManager;  // the edited container, null until SetObjects
    CAvailableDmoList m_AvailableDmos;
};
