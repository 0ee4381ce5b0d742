/* zendarix.h from C (C89 and later) and from C++ (the same file, compiled as
 * C++): each PFN_ type takes its export without a cast (C++ converts no other
 * function pointer implicitly, and in C a mismatch is a warning, which the
 * checks make an error), the layout checks hold, the publishing helper
 * compiles. Linked at load time through the import library (the package
 * tests' C++ programs), every export is imported, so the loader resolves all
 * twelve names; exit code 0 when the one call that needs no service gives its
 * documented result. */
#include <zendarix.h>

static PFN_Tx_OleURLConnect g_connect = Tx_OleURLConnect;
static PFN_Tx_OleURLFinal g_final = Tx_OleURLFinal;
static PFN_Tx_OleURLCanselDownload g_cancel = Tx_OleURLCanselDownload;
static PFN_Tx_OleURLCanselDownloadAll g_cancelAll = Tx_OleURLCanselDownloadAll;
static PFN_Tx_OleURLGetDownloadFileName g_fileName = Tx_OleURLGetDownloadFileName;
static PFN_Tx_OleURLStartDownload g_startDownload = Tx_OleURLStartDownload;
static PFN_Tx_URLSetURLPath g_setUrlPath = Tx_URLSetURLPath;
static PFN_Tx_URLGetEtcFile g_getEtcFile = Tx_URLGetEtcFile;
static PFN_Tx_URLGetDataFile g_getDataFile = Tx_URLGetDataFile;
static PFN_Tx_URLDeleteFileImage g_deleteImage = Tx_URLDeleteFileImage;
static PFN_wti_connect_io g_connectIo = wti_connect_io;
static PFN_wta_get_request g_getRequest = wta_get_request;

/* Not called: the helper compiles, in C89 too. */
HANDLE PublishForAChild(void);
HANDLE PublishForAChild(void) { return ZendarixPublishHostBlock(0xD3E0, "zendarix", "C:\\logs\\"); }

int main(void) {
  if (g_connect == NULL || g_final == NULL || g_cancel == NULL || g_cancelAll == NULL ||
      g_fileName == NULL || g_startDownload == NULL || g_setUrlPath == NULL ||
      g_getEtcFile == NULL || g_getDataFile == NULL || g_connectIo == NULL || g_getRequest == NULL) {
    return 3;
  }
  return g_deleteImage(NULL) == TX_ERR_PARAM ? 0 : 1;
}
