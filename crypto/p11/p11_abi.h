// The PKCS#11 interface: types, constants and the function list, from the
// header that p11-kit ships (plain C). On Windows that header packs its
// structures to 1 byte, as the Windows ABI of PKCS#11 requires; elsewhere
// structures keep their natural alignment.
#ifndef NORDAIO_CRYPTO_P11_P11_ABI_H
#define NORDAIO_CRYPTO_P11_P11_ABI_H

#include <p11-kit/pkcs11.h>

#endif  // NORDAIO_CRYPTO_P11_P11_ABI_H
