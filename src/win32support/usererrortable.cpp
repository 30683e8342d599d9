// The program error table: one static UserError_t per code, defined in
// ascending order of code, so that the whole table registers itself during
// static initialisation, in that order, before the entry point runs.
//
// A message is shown less its trailing full stops and line ends, followed by
// the code (GetStatusText). The texts are the program's own, kept exactly as
// users and scripts have always seen them.
#include "win32support/usererrorsupport.h"

// Referenced from usererrorsupport.cpp, so that every program that looks up a
// status text links this table (its objects register themselves).
extern const int g_user_error_table_rows;

namespace {

// The rows are constructed before the ordinary static objects of every file, so
// that static constructors elsewhere that look up a status text find the
// table complete whatever the link order.
#define ERROR_ROW __attribute__((init_priority(1000))) UserError_t

// Serial-port errors: the bits of the port error word (ConvertCommErrorToStatus).
ERROR_ROW e_e0000001((status_t)0xE0000001,
                     "CE_MODE: The requested mode is not supported, or the hFile parameter is invalid");
ERROR_ROW e_e0000002((status_t)0xE0000002, "CE_BREAK: The hardware detected a break condition");
ERROR_ROW e_e0000003((status_t)0xE0000003, "CE_FRAME: The hardware detected a framing error");
ERROR_ROW e_e0000004((status_t)0xE0000004,
                     "CE_IOE: An I/O error occurred during communications with the device");
ERROR_ROW e_e0000005((status_t)0xE0000005,
                     "CE_OVERRUN: A character-buffer overrun has occurred. The next character is lost");
ERROR_ROW e_e0000006((status_t)0xE0000006,
                     "CE_RXOVER: An input buffer overflow has occurred. There is either no room in the input buffer, or a character was received after the end-of-file (EOF) character");
ERROR_ROW e_e0000007((status_t)0xE0000007, "CE_RXPARITY: The hardware detected a parity error");
ERROR_ROW e_e0000008((status_t)0xE0000008,
                     "CE_TXFULL: The application tried to transmit a character, but the output buffer was full");
ERROR_ROW e_e0000009((status_t)0xE0000009,
                     "A com port error occurred which is not normally associated with com port function");

// Run-time library error texts: the texts of the POSIX error numbers, in the
// alphabetical order of their POSIX names (the name of each row is given beside
// it; ConvertErrnoToStatus maps errno values by these names). 0xE0000021,
// 0xE0000031, 0xE0000041 and 0xE0000051 have no row.
ERROR_ROW e_e0000010((status_t)0xE0000010,  // E2BIG
                     "Argument list too long. -OR- Lack of space in an output buffer. -OR- Argument is greater than the system-imposed maximum.");
ERROR_ROW e_e0000011((status_t)0xE0000011, "Permission denied.");  // EACCES
ERROR_ROW e_e0000012((status_t)0xE0000012, "Address in use.");  // EADDRINUSE
ERROR_ROW e_e0000013((status_t)0xE0000013,  // EADDRNOTAVAIL
                     "The specified address is not available from the local system.");
ERROR_ROW e_e0000014((status_t)0xE0000014,  // EAFNOSUPPORT
                     "The implementation does not support the specified address family, or the specified address is not valid for the family.");
ERROR_ROW e_e0000015((status_t)0xE0000015, "Resource temporarily unavailable.");  // EAGAIN
ERROR_ROW e_e0000016((status_t)0xE0000016,  // EALREADY
                     "A connection request is already in progress for the specified socket.");
ERROR_ROW e_e0000017((status_t)0xE0000017,  // EBADF
                     "Bad file descriptor. -OR- A read/write request is made to a file that is not open for that mode.");
ERROR_ROW e_e0000018((status_t)0xE0000018, "Bad Message.");  // EBADMSG
ERROR_ROW e_e0000019((status_t)0xE0000019,  // EBUSY
                     "An attempt was made to make use of a system resource that is not currently available.");
ERROR_ROW e_e000001a((status_t)0xE000001A,  // ECANCELED
                     "Operation canceled. The associated asynchronous operation was canceled before completion.");
ERROR_ROW e_e000001b((status_t)0xE000001B, "No child process for wait() or waitpid() function.");  // ECHILD
ERROR_ROW e_e000001c((status_t)0xE000001C, "Connection aborted.");  // ECONNABORTED
ERROR_ROW e_e000001d((status_t)0xE000001D, "Connection refused.");  // ECONNREFUSED
ERROR_ROW e_e000001e((status_t)0xE000001E,  // ECONNRESET
                     "Connection reset. The connection was forcibly closed by the peer.");
ERROR_ROW e_e000001f((status_t)0xE000001F,  // EDEADLK
                     "An attempt was made to lock a system resource that would have resulted in a deadlock situation.");
ERROR_ROW e_e0000020((status_t)0xE0000020,  // EDESTADDRREQ
                     "Destination address required. No bind address was established.");
ERROR_ROW e_e0000022((status_t)0xE0000022,  // EDOM
                     "Domain error. An input argument is outside the defined domain of the mathematical function.");
ERROR_ROW e_e0000023((status_t)0xE0000023, "Reserved.");  // EDQUOT
ERROR_ROW e_e0000024((status_t)0xE0000024, "File exists.");  // EEXIST
ERROR_ROW e_e0000025((status_t)0xE0000025,  // EFAULT
                     "Invalid address in attempting to use an argument of a call.");
ERROR_ROW e_e0000026((status_t)0xE0000026, "File too large.");  // EFBIG
ERROR_ROW e_e0000027((status_t)0xE0000027, "Host is unreachable.");  // EHOSTUNREACH
ERROR_ROW e_e0000028((status_t)0xE0000028, "Identifier removed.");  // EIDRM
ERROR_ROW e_e0000029((status_t)0xE0000029,  // EILSEQ
                     "Illegal byte sequence. A wide-character code has been detected that does not correspond to a valid character.");
ERROR_ROW e_e000002a((status_t)0xE000002A, "Operation in progress.");  // EINPROGRESS
ERROR_ROW e_e000002b((status_t)0xE000002B,  // EINTR
                     "Interrupted function call. An asynchronous signal was caught by the process.");
ERROR_ROW e_e000002c((status_t)0xE000002C, "Invalid argument.");  // EINVAL
ERROR_ROW e_e000002d((status_t)0xE000002D, "Input/output error.");  // EIO
ERROR_ROW e_e000002e((status_t)0xE000002E, "The specified socket is already connected.");  // EISCONN
ERROR_ROW e_e000002f((status_t)0xE000002F,  // EISDIR
                     "Is a directory. An attempt was made to open a directory with write mode specified.");
ERROR_ROW e_e0000030((status_t)0xE0000030, "Symbolic link loop.");  // ELOOP
ERROR_ROW e_e0000032((status_t)0xE0000032, "Too many open files.");  // EMFILE
ERROR_ROW e_e0000033((status_t)0xE0000033, "Too many links.");  // EMLINK
ERROR_ROW e_e0000034((status_t)0xE0000034,  // EMSGSIZE
                     "Message too large for an internal message buffer or some other network limit. -OR- Inappropriate message buffer length.");
ERROR_ROW e_e0000035((status_t)0xE0000035, "Reserved.");  // EMULTIHOP
ERROR_ROW e_e0000036((status_t)0xE0000036, "Filename too long.");  // ENAMETOOLONG
ERROR_ROW e_e0000037((status_t)0xE0000037, "Network is down.");  // ENETDOWN
ERROR_ROW e_e0000038((status_t)0xE0000038, "The connection was aborted by the network.");  // ENETRESET
ERROR_ROW e_e0000039((status_t)0xE0000039,  // ENETUNREACH
                     "Network unreachable. No route to the network is present.");
ERROR_ROW e_e000003a((status_t)0xE000003A, "Too many files open in system.");  // ENFILE
ERROR_ROW e_e000003b((status_t)0xE000003B, "No buffer space available.");  // ENOBUFS
ERROR_ROW e_e000003c((status_t)0xE000003C,  // ENODATA
                     "No message available. No message is available on the STREAM head read queue. ");
ERROR_ROW e_e000003d((status_t)0xE000003D, "No such device.");  // ENODEV
ERROR_ROW e_e000003e((status_t)0xE000003E, "No such file or directory.");  // ENOENT
ERROR_ROW e_e000003f((status_t)0xE000003F, "Executable file format error.");  // ENOEXEC
ERROR_ROW e_e0000040((status_t)0xE0000040, "No locks available.");  // ENOLCK
ERROR_ROW e_e0000042((status_t)0xE0000042, "Reserved.");  // ENOLINK
ERROR_ROW e_e0000043((status_t)0xE0000043, "Not enough memory.");  // ENOMEM
ERROR_ROW e_e0000044((status_t)0xE0000044, "No message of the desired type.");  // ENOMSG
ERROR_ROW e_e0000045((status_t)0xE0000045, "Protocol not available.");  // ENOPROTOOPT
ERROR_ROW e_e0000046((status_t)0xE0000046, "No space left on a device.");  // ENOSPC
ERROR_ROW e_e0000047((status_t)0xE0000047, "No STREAM resources.");  // ENOSR
ERROR_ROW e_e0000048((status_t)0xE0000048, "Not a STREAM.");  // ENOSTR
ERROR_ROW e_e0000049((status_t)0xE0000049, "Function not implemented.");  // ENOSYS
ERROR_ROW e_e000004a((status_t)0xE000004A, "Socket not connected.");  // ENOTCONN
ERROR_ROW e_e000004b((status_t)0xE000004B, "Not a directory.");  // ENOTDIR
ERROR_ROW e_e000004c((status_t)0xE000004C, "Directory not empty.");  // ENOTEMPTY
ERROR_ROW e_e000004d((status_t)0xE000004D, "Not a socket.");  // ENOTSOCK
ERROR_ROW e_e000004e((status_t)0xE000004E, "Not supported");  // ENOTSUP
ERROR_ROW e_e000004f((status_t)0xE000004F, "Inappropriate I/O control operation.");  // ENOTTY
ERROR_ROW e_e0000050((status_t)0xE0000050, "No such device or address.");  // ENXIO
ERROR_ROW e_e0000052((status_t)0xE0000052, "Operation not supported on socket.");  // EOPNOTSUPP
ERROR_ROW e_e0000053((status_t)0xE0000053, "Value too large to be stored in data type.");  // EOVERFLOW
ERROR_ROW e_e0000054((status_t)0xE0000054, "Operation not permitted.");  // EPERM
ERROR_ROW e_e0000055((status_t)0xE0000055, "Broken pipe.");  // EPIPE
ERROR_ROW e_e0000056((status_t)0xE0000056, "Protocol error.");  // EPROTO
ERROR_ROW e_e0000057((status_t)0xE0000057, "Protocol not supported.");  // EPROTONOSUPPORT
ERROR_ROW e_e0000058((status_t)0xE0000058, "Protocol wrong type for socket.");  // EPROTOTYPE
ERROR_ROW e_e0000059((status_t)0xE0000059, "Result too large or too small.");  // ERANGE
ERROR_ROW e_e000005a((status_t)0xE000005A, "Read-only file system.");  // EROFS
ERROR_ROW e_e000005b((status_t)0xE000005B,  // ESPIPE
                     "Invalid seek. An attempt was made to access the file offset associated with a pipe or FIFO.");
ERROR_ROW e_e000005c((status_t)0xE000005C, "No such process.");  // ESRCH
ERROR_ROW e_e000005d((status_t)0xE000005D, "Reserved.");  // ESTALE
ERROR_ROW e_e000005e((status_t)0xE000005E,  // ETIME
                     "The timer set for a STREAMS ioctl() call has expired.");
ERROR_ROW e_e000005f((status_t)0xE000005F, "Connection timed out.");  // ETIMEDOUT
ERROR_ROW e_e0000060((status_t)0xE0000060, "Text file busy.");  // ETXTBSY
ERROR_ROW e_e0000061((status_t)0xE0000061, "Operation would block.");  // EWOULDBLOCK
ERROR_ROW e_e0000062((status_t)0xE0000062,  // EXDEV
                     "Improper link. A link to a file on another file system was attempted.");

// Program errors.
ERROR_ROW e_e0010001((status_t)0xE0010001, "Not a regular file");
ERROR_ROW e_e0010003((status_t)0xE0010003, "Parse error");
ERROR_ROW e_e0010006((status_t)0xE0010006, "Device was reset");
ERROR_ROW e_e0010009((status_t)0xE0010009, "Connection lost");
ERROR_ROW e_e001000a((status_t)0xE001000A, "Connection failed");
ERROR_ROW e_e0010018((status_t)0xE0010018, "Incorrect file type");
ERROR_ROW e_e0010019((status_t)0xE0010019, "Incorrect file version");
ERROR_ROW e_e0010020((status_t)0xE0010020,
                     "The installed location of ActiveState ActivePerl could not be determined");
ERROR_ROW e_e0010021((status_t)0xE0010021, "Incompatible version of perl");
ERROR_ROW e_e0010023((status_t)0xE0010023, "The Harpwise server is already running");
ERROR_ROW e_e0010026((status_t)0xE0010026, "Failed to launch the Harpwise server");
ERROR_ROW e_e0010030((status_t)0xE0010030, "Path is undefined");
ERROR_ROW e_e0010031((status_t)0xE0010031, "\"opcode\" is undefined");
ERROR_ROW e_e0010037((status_t)0xE0010037, "Undefined/uninitialized transport identifier");
ERROR_ROW e_e0010038((status_t)0xE0010038, "Invalid function arguments");
ERROR_ROW e_e0010039((status_t)0xE0010039, "LogAndDie called");
ERROR_ROW e_e001003c((status_t)0xE001003C, "Carriage return or linefeed are not allowed in log strings");
ERROR_ROW e_e0010040((status_t)0xE0010040, "Response mismatch");
ERROR_ROW e_e0010041((status_t)0xE0010041, "Timeout period elapsed");
ERROR_ROW e_e0010042((status_t)0xE0010042, "Command complete event indicated a Status other than Success");
ERROR_ROW e_e0010043((status_t)0xE0010043,
                     "An unexpected event or parameter collision occurred while awaiting completion of autentication");
ERROR_ROW e_e0010044((status_t)0xE0010044,
                     "Client unable to keep up with the event stream or is not polling events");
ERROR_ROW e_e0010050((status_t)0xE0010050, "Invalid transport");
ERROR_ROW e_e0010051((status_t)0xE0010051, "Device not present");
ERROR_ROW e_e0010052((status_t)0xE0010052, "Device read succeeded, but returned byte count was invalid");
ERROR_ROW e_e0010056((status_t)0xE0010056, "Wrong protocol selected");
ERROR_ROW e_e0010057((status_t)0xE0010057, "Unsupported protocol feature");
ERROR_ROW e_e0010058((status_t)0xE0010058, "Negotiation failed");
ERROR_ROW e_e0010059((status_t)0xE0010059,
                     "Diagnostics endpoint has not been enumerated by the USB driver");
ERROR_ROW e_e001005f((status_t)0xE001005F, "COM port already open, baud rate mismatch");
ERROR_ROW e_e0010062((status_t)0xE0010062, "COM port already open, flow control mismatch");
ERROR_ROW e_e0010063((status_t)0xE0010063, "COM port already open, SLIP protocol selection mismatch");
ERROR_ROW e_e0010065((status_t)0xE0010065, "Unsupported packet type received, possible framing error");
ERROR_ROW e_e0010066((status_t)0xE0010066, "Nonzero pad byte received");
ERROR_ROW e_e0010067((status_t)0xE0010067, "USB framing error");
ERROR_ROW e_e0010068((status_t)0xE0010068,
                     "Command was aborted due to transport shutdown or protocol change");
ERROR_ROW e_e0010069((status_t)0xE0010069, "Cancelled by client or user");
ERROR_ROW e_e001006b((status_t)0xE001006B, "Invalid packet boundary flag");
ERROR_ROW e_e001006c((status_t)0xE001006C, "More write credits granted than writes had been issued");
ERROR_ROW e_e001006e((status_t)0xE001006E, "NOT AN ERROR: SHOULD NEVER SEE THIS");
ERROR_ROW e_e001006f((status_t)0xE001006F, "NOT AN ERROR: SHOULD NEVER SEE THIS");
ERROR_ROW e_e0010070((status_t)0xE0010070, "Missing parameter");
ERROR_ROW e_e0010072((status_t)0xE0010072, "Extra parameter");
ERROR_ROW e_e0010074((status_t)0xE0010074, "Invalid command");
ERROR_ROW e_e0010076((status_t)0xE0010076, "Invalid opcode");
ERROR_ROW e_e0010078((status_t)0xE0010078, "Parameter value out of bounds");
ERROR_ROW e_e001007a((status_t)0xE001007A, "Maximum parameter length exceeded");
ERROR_ROW e_e001007c((status_t)0xE001007C, "Invalid parameter");
ERROR_ROW e_e001007e((status_t)0xE001007E, "Maximum enumerated value name length exceeded");
ERROR_ROW e_e0010080((status_t)0xE0010080, "Unrecognized enumerated value name");
ERROR_ROW e_e0010082((status_t)0xE0010082, "Unknown event code");
ERROR_ROW e_e0010084((status_t)0xE0010084, "Invalid connection handle");
ERROR_ROW e_e0010086((status_t)0xE0010086, "Data length mismatch");
ERROR_ROW e_e0010088((status_t)0xE0010088,
                     "Invalid parameter definition due to mutually exclusive or missing construct");
ERROR_ROW e_e001008a((status_t)0xE001008A,
                     "Invalid command definition due to improperly ordered parameters");
ERROR_ROW e_e001008d((status_t)0xE001008D,
                     "Invalid command or parameter definition due to missing documentation");
ERROR_ROW e_e001008e((status_t)0xE001008E,
                     "Invalid command or parameter definition due to extra documentation");
ERROR_ROW e_e001008f((status_t)0xE001008F, "NOT AN ERROR: SHOULD NEVER SEE THIS");
ERROR_ROW e_e0010090((status_t)0xE0010090, "A throughput test is already running");
ERROR_ROW e_e0010092((status_t)0xE0010092, "No throughput test is running");
ERROR_ROW e_e0010094((status_t)0xE0010094, "The running throughput test is owned by a different client");
ERROR_ROW e_e00100a0((status_t)0xE00100A0, "L2CAP stack owns ACL data transmit/receive priviledge");
ERROR_ROW e_e00100a1((status_t)0xE00100A1, "L2CAP channel closed");
ERROR_ROW e_e00100a2((status_t)0xE00100A2, "Incomplete L2CAP message");
ERROR_ROW e_e00100a3((status_t)0xE00100A3, "L2CAP continuation fragment without preceding first packet");
ERROR_ROW e_e00100a4((status_t)0xE00100A4, "L2CAP is not enabled for the specified transport");
ERROR_ROW e_e00100a5((status_t)0xE00100A5, "Unrecognized L2CAP service name");
ERROR_ROW e_e00100a6((status_t)0xE00100A6, "Unknown L2CAP signal command code");
ERROR_ROW e_e00100a7((status_t)0xE00100A7, "Duplicate option");
ERROR_ROW e_e00100a8((status_t)0xE00100A8, "Insufficient resources");
ERROR_ROW e_e00100a9((status_t)0xE00100A9, "The specified L2CAP service is not open");
ERROR_ROW e_e00100aa((status_t)0xE00100AA, "No ACL connection handle for that BD_ADDR");
ERROR_ROW e_e00100b0((status_t)0xE00100B0, "Invalid command code");
ERROR_ROW e_e00100b2((status_t)0xE00100B2,
                     "Unbalanced report descriptor (COLLECTION/END_COLLECTION, PUSH/POP, DELIMITER)");
ERROR_ROW e_e00100b3((status_t)0xE00100B3, "Invalid report descriptor item type");
ERROR_ROW e_e00100b4((status_t)0xE00100B4, "Invalid report descriptor item data");
ERROR_ROW e_e00100b6((status_t)0xE00100B6, "Unknown usage page name");
ERROR_ROW e_e00100b7((status_t)0xE00100B7, "Unknown usage page array name");
ERROR_ROW e_e00100b8((status_t)0xE00100B8, "Unknown usage name");
ERROR_ROW e_e00100bd((status_t)0xE00100BD, "Missing report descriptor");
ERROR_ROW e_e00100bf((status_t)0xE00100BF, "Invalid report ID");
ERROR_ROW e_e00100c0((status_t)0xE00100C0, "Invalid configuration data file");
ERROR_ROW e_e00100c1((status_t)0xE00100C1, "Invalid hex file");
ERROR_ROW e_e00100c2((status_t)0xE00100C2, "Address out of range");
ERROR_ROW e_e00100c3((status_t)0xE00100C3, "Hex data is overlapping and mismatched");
ERROR_ROW e_e00100c4((status_t)0xE00100C4, "Invalid HCD (HCI download) file");
ERROR_ROW e_e00100c5((status_t)0xE00100C5, "Invalid config data definition");
ERROR_ROW e_e00100c6((status_t)0xE00100C6, "Unrecognized HCD (HCI download) file meta info content");
ERROR_ROW e_e00100c7((status_t)0xE00100C7, "An XDATA collision was detected in code or code patch");
ERROR_ROW e_e00100c8((status_t)0xE00100C8, "The maximum content length was exceeded");
ERROR_ROW e_e00100c9((status_t)0xE00100C9, "XDATA space is full or too fragmented to relocated patches");
ERROR_ROW e_e00100ca((status_t)0xE00100CA,
                     "The RELOCATABLE option was used more than once for a given config item");
ERROR_ROW e_e00100cb((status_t)0xE00100CB, "The RELOCATABLE option must be used before CODE");
ERROR_ROW e_e00100cc((status_t)0xE00100CC, "The RELOCATABLE option may not be used with boot code");
ERROR_ROW e_e00100cd((status_t)0xE00100CD,
                     "The INTERNAL_ADDR_REF option may only be used with relocatable code");
ERROR_ROW e_e00100ce((status_t)0xE00100CE,
                     "The INTERNAL_ADDR_REF address and/or value mismatched the code");
ERROR_ROW e_e00100cf((status_t)0xE00100CF,
                     "HCD data that needs to be modified was compressed inappropriately");
ERROR_ROW e_e00100d1((status_t)0xE00100D1, "An over-the-air firmware update is already running");
ERROR_ROW e_e00100d2((status_t)0xE00100D2, "An OTAFWU protocol violation occurred");
ERROR_ROW e_e00100d3((status_t)0xE00100D3, "Remote device sent FWU_Abort");
ERROR_ROW e_e00100e1((status_t)0xE00100E1, "A download protocol violation occurred");
ERROR_ROW e_e00100e3((status_t)0xE00100E3, "A checksum failure occurred");
ERROR_ROW e_e00100e5((status_t)0xE00100E5, "A chip erase failure occurred");
ERROR_ROW e_e00100e7((status_t)0xE00100E7, "A write failure occurred");
ERROR_ROW e_e00100e9((status_t)0xE00100E9, "A data mismatch was detected during verification");
ERROR_ROW e_e00100eb((status_t)0xE00100EB, "A firmware and/or config data download is already running");
ERROR_ROW e_e00100f0((status_t)0xE00100F0,
                     "The minidriver was not linked at a safe location and will likely crash the firmware if it is downloaded");
ERROR_ROW e_e00100f1((status_t)0xE00100F1, "The minidriver does not have a completely recognizable format");
ERROR_ROW e_e00100f2((status_t)0xE00100F2,
                     "The firmware configuration data format does not match the config file");
ERROR_ROW e_e00100f3((status_t)0xE00100F3,
                     "The file contains Write_RAM_Compressed, which is incompatible with write+verify or verify only");
ERROR_ROW e_e0010100((status_t)0xE0010100, "Invalid WAV audio file");
ERROR_ROW e_e0010102((status_t)0xE0010102, "The maximum number of SCO connections has been exceeded");
ERROR_ROW e_e0010104((status_t)0xE0010104, "An SCO test is already running");
ERROR_ROW e_e0010105((status_t)0xE0010105, "No SCO test is running");
ERROR_ROW e_e0010106((status_t)0xE0010106, "The running SCO test is owned by a different client");
ERROR_ROW e_e0010108((status_t)0xE0010108, "Insufficient SCO context, renegotiate connection");
ERROR_ROW e_e0010109((status_t)0xE0010109, "Insufficient SCO context, issue Read/Write_Voice_Setting");
ERROR_ROW e_e001010a((status_t)0xE001010A,
                     "Cannot execute SCO over transport test when SCO routing is PCM");
ERROR_ROW e_e001010b((status_t)0xE001010B, "Write size in samples is too large for the sample size");
ERROR_ROW e_e001010d((status_t)0xE001010D, "SCO bandwidth changed");
ERROR_ROW e_e001010f((status_t)0xE001010F, "SCO reference data is too nondescript");
ERROR_ROW e_e0010110((status_t)0xE0010110,
                     "SCO reference data lock became unrecoverable after an error in the received data");
ERROR_ROW e_e0010112((status_t)0xE0010112, "A corrupted SCO packet was received");

#undef ERROR_ROW

}  // namespace

const int g_user_error_table_rows = 211;
