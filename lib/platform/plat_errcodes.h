// Names for the Windows and Winsock result codes this system returns, stores
// and compares. The numbers are what stored records, peers and the console's
// error advice carry, so they never change; code reads and compares the names.
// plat_errors.cpp maps errno onto these codes.
#pragma once

namespace plat::err {

// Windows system codes.
constexpr int kSuccess = 0;
constexpr int kInvalidFunction = 1;        // ERROR_INVALID_FUNCTION
constexpr int kFileNotFound = 2;           // ERROR_FILE_NOT_FOUND
constexpr int kPathNotFound = 3;           // ERROR_PATH_NOT_FOUND
constexpr int kTooManyOpenFiles = 4;       // ERROR_TOO_MANY_OPEN_FILES
constexpr int kAccessDenied = 5;           // ERROR_ACCESS_DENIED
constexpr int kInvalidHandle = 6;          // ERROR_INVALID_HANDLE
constexpr int kNotEnoughMemory = 8;        // ERROR_NOT_ENOUGH_MEMORY
constexpr int kInvalidBlock = 9;           // ERROR_INVALID_BLOCK (a block file without its header)
constexpr int kBadFormat = 11;             // ERROR_BAD_FORMAT (also "busy" between threads)
constexpr int kInvalidData = 13;           // ERROR_INVALID_DATA
constexpr int kOutOfMemory = 14;           // ERROR_OUTOFMEMORY
constexpr int kInvalidDrive = 15;          // ERROR_INVALID_DRIVE
constexpr int kNotSameDevice = 17;         // ERROR_NOT_SAME_DEVICE
constexpr int kWriteProtect = 19;          // ERROR_WRITE_PROTECT
constexpr int kNotReady = 21;              // ERROR_NOT_READY
constexpr int kCrc = 23;                   // ERROR_CRC
constexpr int kReadFault = 30;             // ERROR_READ_FAULT
constexpr int kSharingViolation = 32;      // ERROR_SHARING_VIOLATION
constexpr int kLockViolation = 33;         // ERROR_LOCK_VIOLATION
constexpr int kHandleEof = 38;             // ERROR_HANDLE_EOF
constexpr int kNotSupported = 50;          // ERROR_NOT_SUPPORTED
constexpr int kFileExists = 80;            // ERROR_FILE_EXISTS
constexpr int kInvalidParameter = 87;      // ERROR_INVALID_PARAMETER
constexpr int kBrokenPipe = 109;           // ERROR_BROKEN_PIPE
constexpr int kDiskFull = 112;             // ERROR_DISK_FULL
constexpr int kInsufficientBuffer = 122;   // ERROR_INSUFFICIENT_BUFFER
constexpr int kInvalidName = 123;          // ERROR_INVALID_NAME
constexpr int kWaitNoChildren = 128;       // ERROR_WAIT_NO_CHILDREN
constexpr int kNegativeSeek = 131;         // ERROR_NEGATIVE_SEEK
constexpr int kBadExeFormat = 193;         // ERROR_BAD_EXE_FORMAT
constexpr int kDirNotEmpty = 145;          // ERROR_DIR_NOT_EMPTY
constexpr int kBadPathname = 161;          // ERROR_BAD_PATHNAME
constexpr int kAlreadyExists = 183;        // ERROR_ALREADY_EXISTS
constexpr int kFilenameExcedRange = 206;   // ERROR_FILENAME_EXCED_RANGE
constexpr int kFileTooLarge = 223;         // ERROR_FILE_TOO_LARGE
constexpr int kMoreData = 234;             // ERROR_MORE_DATA
constexpr int kNoMoreItems = 259;          // ERROR_NO_MORE_ITEMS
constexpr int kDirectory = 267;            // ERROR_DIRECTORY (a name that is no directory)
constexpr int kArithmeticOverflow = 534;   // ERROR_ARITHMETIC_OVERFLOW
constexpr int kOperationAborted = 995;     // ERROR_OPERATION_ABORTED
constexpr int kNoaccess = 998;             // ERROR_NOACCESS
constexpr int kServiceRequestTimeout = 1053;   // ERROR_SERVICE_REQUEST_TIMEOUT
constexpr int kServiceAlreadyRunning = 1056;   // ERROR_SERVICE_ALREADY_RUNNING
constexpr int kServiceDoesNotExist = 1060;     // ERROR_SERVICE_DOES_NOT_EXIST
constexpr int kServiceCannotAcceptCtrl = 1061; // ERROR_SERVICE_CANNOT_ACCEPT_CTRL
constexpr int kServiceNotActive = 1062;        // ERROR_SERVICE_NOT_ACTIVE
constexpr int kProcessAborted = 1067;          // ERROR_PROCESS_ABORTED
constexpr int kServiceExists = 1073;           // ERROR_SERVICE_EXISTS
constexpr int kNoUnicodeTranslation = 1113;    // ERROR_NO_UNICODE_TRANSLATION
constexpr int kIoDevice = 1117;                // ERROR_IO_DEVICE
constexpr int kTooManyLinks = 1142;            // ERROR_TOO_MANY_LINKS
constexpr int kCancelled = 1223;               // ERROR_CANCELLED
constexpr int kTimeout = 1460;                 // ERROR_TIMEOUT
constexpr int kCantAccessFile = 1920;          // ERROR_CANT_ACCESS_FILE
constexpr int kCantResolveFilename = 1921;     // ERROR_CANT_RESOLVE_FILENAME (a link)

// Winsock codes.
constexpr int kWsaInterrupted = 10004;
constexpr int kWsaBadHandle = 10009;
constexpr int kWsaAccess = 10013;
constexpr int kWsaFault = 10014;
constexpr int kWsaInvalid = 10022;
constexpr int kWsaTooManySockets = 10024;
constexpr int kWsaWouldBlock = 10035;
constexpr int kWsaAlready = 10037;
constexpr int kWsaNotSocket = 10038;
constexpr int kWsaDestAddressRequired = 10039;
constexpr int kWsaMessageSize = 10040;
constexpr int kWsaProtocolType = 10041;
constexpr int kWsaNoProtocolOption = 10042;
constexpr int kWsaProtocolNotSupported = 10043;
constexpr int kWsaSocketTypeNotSupported = 10044;
constexpr int kWsaOperationNotSupported = 10045;
constexpr int kWsaAddressFamilyNotSupported = 10047;
constexpr int kWsaAddressInUse = 10048;
constexpr int kWsaAddressNotAvailable = 10049;
constexpr int kWsaNetDown = 10050;
constexpr int kWsaNetUnreachable = 10051;
constexpr int kWsaNetReset = 10052;
constexpr int kWsaConnAborted = 10053;
constexpr int kWsaConnReset = 10054;
constexpr int kWsaNoBuffers = 10055;
constexpr int kWsaIsConnected = 10056;
constexpr int kWsaNotConnected = 10057;
constexpr int kWsaShutdown = 10058;
constexpr int kWsaTimedOut = 10060;
constexpr int kWsaConnRefused = 10061;
constexpr int kWsaLoop = 10062;
constexpr int kWsaNameTooLong = 10063;
constexpr int kWsaHostDown = 10064;
constexpr int kWsaHostUnreachable = 10065;
constexpr int kWsaNotEmpty = 10066;
constexpr int kWsaTypeNotFound = 10109;
constexpr int kWsaHostNotFound = 11001;
constexpr int kWsaTryAgain = 11002;
constexpr int kWsaNoRecovery = 11003;
constexpr int kWsaNoData = 11004;

// The C runtime's errno numbering, which the system's threads pass between
// them and some records keep (busy, try later, out of memory, bad argument).
// Same numbers as the C runtime of the platform the system was first built
// for, not this machine's errno.
constexpr int kCrtNoEntry = 2;       // ENOENT
constexpr int kCrtTooBig = 7;        // E2BIG: a text, path or output larger than it may be
constexpr int kCrtTryAgain = 11;     // EAGAIN: busy for now, ask again later
constexpr int kCrtNoMemory = 12;     // ENOMEM
constexpr int kCrtAccess = 13;       // EACCES
constexpr int kCrtBusy = 16;         // EBUSY
constexpr int kCrtExists = 17;       // EEXIST
constexpr int kCrtBadArgument = 22;  // EINVAL
constexpr int kCrtFileTooBig = 27;   // EFBIG
constexpr int kCrtNoSpace = 28;      // ENOSPC: an output buffer too small
constexpr int kCrtBrokenPipe = 32;   // EPIPE: no connection to send on
constexpr int kCrtInProgress = 112;  // EINPROGRESS: the answer follows later
constexpr int kCrtOverflow = 132;    // EOVERFLOW: stored data longer than the buffer
constexpr int kCrtProtocol = 134;    // EPROTO: a malformed request
constexpr int kCrtTimedOut = 138;    // ETIMEDOUT


// The system's own codes.
constexpr int kRunStopped = 4;       // a run ended by a stop or a cancel
// Linux's "connection reset" (ECONNRESET), which the error advice lists
// beside kWsaConnReset.
constexpr int kPosixConnReset = 104;

}  // namespace plat::err
