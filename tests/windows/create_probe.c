/* Prints the result of CoCreateInstance for the encoder class from the main
 * single-threaded apartment ("0x%08lX"), and exits 0 when it could ask. */
#include <stdio.h>

#include "krelcom/krelcom.h"

int main(void) {
    IKrelEncoder* encoder = NULL;
    HRESULT hr = CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
        printf("CoInitializeEx 0x%08lX\n", (unsigned long)hr);
        return 1;
    }
    hr = CoCreateInstance(&CLSID_KrelCom, NULL, CLSCTX_INPROC_SERVER, &IID_IKrelEncoder,
                          (void**)&encoder);
    printf("0x%08lX\n", (unsigned long)hr);
    if (SUCCEEDED(hr)) encoder->lpVtbl->Release(encoder);
    CoUninitialize();
    return 0;
}
