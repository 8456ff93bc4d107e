// The disk-file stream: a C runtime buffered file behind the stream
// operations.
#include <stdio.h>
#include <string.h>

#include "crypto/bio/bio.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "platform/platform.h"

#define ERR_FILE "crypto/bio/bss_file"

#define SYS_F_FOPEN 1

namespace plat = nordaio::platform;

namespace {

FILE *File(BIO *b) { return static_cast<FILE *>(b->ptr); }

int FileCreate(BIO *b) {
  b->init = 0;
  b->num = 0;
  b->ptr = nullptr;
  return 1;
}

int FileDestroy(BIO *b) {
  if (b == nullptr) return 0;
  if (b->shutdown) {
    if (b->init && b->ptr != nullptr) {
      fclose(File(b));
      b->ptr = nullptr;
    }
    b->init = 0;
  }
  return 1;
}

int FileRead(BIO *b, char *buf, int n) {
  if (!b->init || buf == nullptr || n <= 0) return 0;
  return static_cast<int>(fread(buf, 1, static_cast<size_t>(n), File(b)));
}

int FileWrite(BIO *b, const char *data, int n) {
  if (!b->init || data == nullptr || n < 0) return 0;
  if (n == 0) return 0;
  if (fwrite(data, static_cast<size_t>(n), 1, File(b)) != 1) return 0;
  return n;
}

int FilePuts(BIO *b, const char *text) {
  if (text == nullptr) return 0;
  return FileWrite(b, text, static_cast<int>(strlen(text)));
}

int FileGets(BIO *b, char *buf, int size) {
  if (buf == nullptr || size <= 0) return 0;
  buf[0] = '\0';
  if (!b->init || File(b) == nullptr) return 0;
  if (fgets(buf, size, File(b)) == nullptr) return 0;
  return static_cast<int>(strlen(buf));
}

long OpenByName(BIO *b, long flags, const char *path) {
  FileDestroy(b);
  b->shutdown = static_cast<int>(flags & BIO_MODE_CLOSE);
  char mode[4] = {0};
  if (flags & BIO_MODE_APPEND) {
    nordaio::CopyString(mode, sizeof(mode), (flags & BIO_MODE_READ) ? "a+" : "a");
  } else if ((flags & BIO_MODE_READ) && (flags & BIO_MODE_WRITE)) {
    nordaio::CopyString(mode, sizeof(mode), "r+");
  } else if (flags & BIO_MODE_WRITE) {
    nordaio::CopyString(mode, sizeof(mode), "w");
  } else if (flags & BIO_MODE_READ) {
    nordaio::CopyString(mode, sizeof(mode), "r");
  } else {
    ERR_PUT(ERR_LIB_BIO, BIO_F_FILE_CTRL, BIO_R_BAD_FOPEN_MODE);
    return 0;
  }
  nordaio::AppendString(mode, sizeof(mode), (flags & BIO_MODE_TEXT) ? "t" : "b");

  FILE *f = nullptr;
  if (path != nullptr && path[0] != '\0') f = plat::OpenFile(path, mode);
  if (f == nullptr) {
    unsigned long code = (path == nullptr || path[0] == '\0') ? 2 : plat::LastError();
    ERR_PUT(ERR_LIB_SYS, SYS_F_FOPEN, static_cast<int>(code));
    ERR_attach_text(5, "fopen('", path, "','", mode, "')");
    ERR_PUT(ERR_LIB_BIO, BIO_F_FILE_CTRL, ERR_R_SYS_LIB);
    return 0;
  }
  b->ptr = f;
  b->init = 1;
  plat::FileStatus st;
  if (plat::StatOpenFile(f, &st) == 0) b->size = static_cast<int32_t>(st.size);
  return 1;
}

long FileCtrl(BIO *b, int cmd, long larg, void *parg) {
  FILE *f = File(b);
  switch (cmd) {
    case BIO_CTRL_RESET:
    case BIO_C_FILE_SEEK:
      if (f == nullptr) return -1;
      return fseek(f, larg, SEEK_SET);
    case BIO_CTRL_EOF:
      return f == nullptr ? 1 : feof(f);
    case BIO_CTRL_INFO:
    case BIO_C_FILE_TELL:
      return f == nullptr ? -1 : ftell(f);
    case BIO_CTRL_GET_CLOSE:
      return b->shutdown;
    case BIO_CTRL_SET_CLOSE:
      b->shutdown = static_cast<int>(larg);
      return 1;
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING: {
      if (f == nullptr) return 1;
      plat::FileStatus st;
      if (plat::StatOpenFile(f, &st) != 0) {
        ERR_PUT(ERR_LIB_BIO, BIO_F_FILE_CTRL, ERR_R_SYS_LIB);
        return 1;
      }
      return static_cast<long>(st.size);
    }
    case BIO_CTRL_FLUSH:
      if (f != nullptr) fflush(f);
      return 1;
    case BIO_CTRL_DUP:
      return 1;
    case BIO_C_SET_FILE_PTR:
      FileDestroy(b);
      b->ptr = parg;
      b->shutdown = static_cast<int>(larg & BIO_MODE_CLOSE);
      b->init = 1;
      if (parg != nullptr) plat::SetTextMode(static_cast<FILE *>(parg), (larg & BIO_MODE_TEXT) != 0);
      return 1;
    case BIO_C_GET_FILE_PTR:
      if (parg != nullptr) *static_cast<FILE **>(parg) = f;
      return 1;
    case BIO_C_SET_FILENAME:
      return OpenByName(b, larg, static_cast<const char *>(parg));
    default:
      return 0;
  }
}

const BIO_METHOD kFileMethod = {
    BIO_TYPE_FILE, "FILE pointer", FileWrite, FileRead, FilePuts, FileGets, FileCtrl, FileCreate, FileDestroy,
};

}  // namespace

const BIO_METHOD *BIO_s_file_pointer() { return &kFileMethod; }

// The Touch Memory stream shares the disk-file stream's create.
int BIO_file_create(BIO *b) { return FileCreate(b); }
