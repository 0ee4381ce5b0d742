// zendarix.h from C++, linked at load time through the import library: each
// PFN_ type must be exactly the type of its export (C++ converts no other
// function pointer implicitly), and every export is imported, so the loader
// resolves all twelve names. Exit code 0 when the one call that needs no
// service gives its documented result.
#include <zendarix.h>

namespace {

PFN_Tx_OleURLConnect g_connect = Tx_OleURLConnect;
PFN_Tx_OleURLFinal g_final = Tx_OleURLFinal;
PFN_Tx_OleURLCanselDownload g_cancel = Tx_OleURLCanselDownload;
PFN_Tx_OleURLCanselDownloadAll g_cancelAll = Tx_OleURLCanselDownloadAll;
PFN_Tx_OleURLGetDownloadFileName g_fileName = Tx_OleURLGetDownloadFileName;
PFN_Tx_OleURLStartDownload g_startDownload = Tx_OleURLStartDownload;
PFN_Tx_URLSetURLPath g_setUrlPath = Tx_URLSetURLPath;
PFN_Tx_URLGetEtcFile g_getEtcFile = Tx_URLGetEtcFile;
PFN_Tx_URLGetDataFile g_getDataFile = Tx_URLGetDataFile;
PFN_Tx_URLDeleteFileImage g_deleteImage = Tx_URLDeleteFileImage;
PFN_wti_connect_io g_connectIo = wti_connect_io;
PFN_wta_get_request g_getRequest = wta_get_request;

}  // namespace

int main() {
  void* const all[] = {reinterpret_cast<void*>(g_connect),   reinterpret_cast<void*>(g_final),
                       reinterpret_cast<void*>(g_cancel),    reinterpret_cast<void*>(g_cancelAll),
                       reinterpret_cast<void*>(g_fileName),  reinterpret_cast<void*>(g_startDownload),
                       reinterpret_cast<void*>(g_setUrlPath), reinterpret_cast<void*>(g_getEtcFile),
                       reinterpret_cast<void*>(g_getDataFile), reinterpret_cast<void*>(g_connectIo),
                       reinterpret_cast<void*>(g_getRequest)};
  for (void* p : all) {
    if (p == nullptr) return 3;
  }
  return g_deleteImage(nullptr) == TX_ERR_PARAM ? 0 : 1;
}
