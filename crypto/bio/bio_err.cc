// Names of the stream layer's codes (library 32) and of the token
// back-ends' codes: the eToken SDK functions (library 70) and the ruToken
// functions, which are loaded under library 32 after the stream tables.
#include "crypto/bio/bio.h"
#include "crypto/err/err.h"

namespace {

ERR_STRING kBioFunctions[] = {
    {(ERR_CODE)100 << 12, "ACPT_STATE"},
    {(ERR_CODE)101 << 12, "BIO_accept"},
    {(ERR_CODE)102 << 12, "BIO_BER_GET_HEADER"},
    {(ERR_CODE)103 << 12, "BIO_ctrl"},
    {(ERR_CODE)104 << 12, "BIO_gethostbyname"},
    {(ERR_CODE)105 << 12, "BIO_gets"},
    {(ERR_CODE)106 << 12, "BIO_get_accept_socket"},
    {(ERR_CODE)107 << 12, "BIO_get_host_ip"},
    {(ERR_CODE)108 << 12, "BIO_get_port"},
    {(ERR_CODE)109 << 12, "BIO_MAKE_PAIR"},
    {(ERR_CODE)110 << 12, "BIO_new"},
    {(ERR_CODE)111 << 12, "BIO_new_file"},
    {(ERR_CODE)112 << 12, "BIO_puts"},
    {(ERR_CODE)113 << 12, "BIO_read"},
    {(ERR_CODE)114 << 12, "BIO_sock_init"},
    {(ERR_CODE)115 << 12, "BIO_write"},
    {(ERR_CODE)116 << 12, "BUFFER_CTRL"},
    {(ERR_CODE)117 << 12, "CONN_STATE"},
    {(ERR_CODE)118 << 12, "FILE_CTRL"},
    {(ERR_CODE)119 << 12, "MEM_WRITE"},
    {(ERR_CODE)121 << 12, "SSL_new"},
    {(ERR_CODE)122 << 12, "WSASTARTUP"},
    {0, nullptr},
};

ERR_STRING kBioReasons[] = {
    {100, "accept error"},
    {101, "bad fopen mode"},
    {102, "bad hostname lookup"},
    {103, "broken pipe"},
    {104, "connect error"},
    {105, "error setting nbio"},
    {106, "error setting nbio on accepted socket"},
    {107, "error setting nbio on accept socket"},
    {108, "gethostbyname addr is not af inet"},
    {109, "invalid argument"},
    {110, "invalid ip address"},
    {111, "in use"},
    {112, "keepalive"},
    {113, "nbio connect error"},
    {114, "no accept port specified"},
    {115, "no hostname specified"},
    {116, "no port defined"},
    {117, "no port specified"},
    {118, "null parameter"},
    {119, "tag mismatch"},
    {120, "unable to bind socket"},
    {121, "unable to create socket"},
    {122, "unable to listen socket"},
    {123, "uninitialized"},
    {124, "unsupported method"},
    {125, "wsastartup"},
    {126, "token reader not found"},
    {127, "token not found"},
    {128, "login failed"},
    {129, "phrase is too short or reading failed"},
    {0, nullptr},
};

ERR_STRING kEtokenFunctions[] = {
    {(ERR_CODE)100 << 12, "ETOKEN_init"},
    {(ERR_CODE)101 << 12, "ETOKEN_get_config"},
    {(ERR_CODE)102 << 12, "ETOKEN_get_file_info"},
    {(ERR_CODE)103 << 12, "ETOKEN_is_file_exist"},
    {(ERR_CODE)104 << 12, "ETOKEN_login"},
    {(ERR_CODE)105 << 12, "ETOKEN_logout"},
    {(ERR_CODE)106 << 12, "ETOKEN_change_password"},
    {(ERR_CODE)107 << 12, "ETOKEN_create_directory"},
    {(ERR_CODE)108 << 12, "ETOKEN_create_file"},
    {(ERR_CODE)109 << 12, "ETOKEN_delete"},
    {(ERR_CODE)110 << 12, "ETOKEN_write"},
    {(ERR_CODE)111 << 12, "ETOKEN_read"},
    {(ERR_CODE)112 << 12, "ETOKEN_FILE_INFO_new"},
    {(ERR_CODE)121 << 12, "ETSDK_login"},
    {(ERR_CODE)122 << 12, "ETSDK_new"},
    {(ERR_CODE)123 << 12, "ETSDK_file_open"},
    {(ERR_CODE)124 << 12, "ETSDK_file_create"},
    {(ERR_CODE)125 << 12, "ETSDK_file_write"},
    {(ERR_CODE)126 << 12, "ETSDK_file_read"},
    {(ERR_CODE)127 << 12, "ETSDK_file_delete"},
    {(ERR_CODE)128 << 12, "ETSDK_file_get_info"},
    {(ERR_CODE)129 << 12, "ETSDK_dir_get_info"},
    {(ERR_CODE)130 << 12, "ETSDK_root_dir_open"},
    {(ERR_CODE)131 << 12, "ETSDK_dir_create"},
    {(ERR_CODE)132 << 12, "ETSDK_dir_open"},
    {(ERR_CODE)133 << 12, "ETSDK_chdir"},
    {(ERR_CODE)134 << 12, "ETSDK_touch"},
    {(ERR_CODE)135 << 12, "ETSDK_flush"},
    {(ERR_CODE)136 << 12, "ETSDK_delete"},
    {(ERR_CODE)137 << 12, "ETSDK_get_label"},
    {(ERR_CODE)138 << 12, "ETSDK_get_id"},
    {0, nullptr},
};

ERR_STRING kRtsdkFunctions[] = {
    {(ERR_CODE)112 << 12, "RUTOKEN_FILE_INFO_new"},
    {(ERR_CODE)121 << 12, "RTSDK_login"},
    {(ERR_CODE)122 << 12, "RTSDK_new"},
    {(ERR_CODE)123 << 12, "RTSDK_file_open"},
    {(ERR_CODE)124 << 12, "RTSDK_file_create"},
    {(ERR_CODE)125 << 12, "RTSDK_file_write"},
    {(ERR_CODE)126 << 12, "RTSDK_file_read"},
    {(ERR_CODE)127 << 12, "RTSDK_file_delete"},
    {(ERR_CODE)128 << 12, "RTSDK_file_get_info"},
    {(ERR_CODE)129 << 12, "RTSDK_dir_get_info"},
    {(ERR_CODE)130 << 12, "RTSDK_root_dir_open"},
    {(ERR_CODE)131 << 12, "RTSDK_dir_create"},
    {(ERR_CODE)132 << 12, "RTSDK_dir_open"},
    {(ERR_CODE)133 << 12, "RTSDK_chdir"},
    {(ERR_CODE)134 << 12, "RTSDK_touch"},
    {(ERR_CODE)135 << 12, "RTSDK_flush"},
    {(ERR_CODE)136 << 12, "RTSDK_delete"},
    {(ERR_CODE)137 << 12, "RTSDK_get_label"},
    {(ERR_CODE)138 << 12, "RTSDK_get_id"},
    {0, nullptr},
};

ERR_STRING kEmpty[] = {{0, nullptr}};
ERR_STRING kEmpty2[] = {{0, nullptr}};

bool g_bio_pending = true;
bool g_etoken_pending = true;
bool g_rtsdk_pending = true;

void Reload() { g_bio_pending = g_etoken_pending = g_rtsdk_pending = true; }

}  // namespace

void BIO_add_error_strings() {
  if (!g_bio_pending) return;
  g_bio_pending = false;
  ERR_register_reload(Reload);
  ERR_add_strings(ERR_LIB_BIO, kBioFunctions);
  ERR_add_strings(ERR_LIB_BIO, kBioReasons);
}

void ETOKEN_add_error_strings() {
  if (!g_etoken_pending) return;
  g_etoken_pending = false;
  ERR_register_reload(Reload);
  ERR_add_strings(ERR_LIB_ETOKEN, kEtokenFunctions);
  ERR_add_strings(ERR_LIB_ETOKEN, kEmpty);
}

void RTSDK_add_error_strings() {
  if (!g_rtsdk_pending) return;
  g_rtsdk_pending = false;
  ERR_register_reload(Reload);
  ERR_add_strings(ERR_LIB_BIO, kRtsdkFunctions);
  ERR_add_strings(ERR_LIB_BIO, kEmpty2);
}
