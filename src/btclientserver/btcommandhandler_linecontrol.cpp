// The line control and server option requests: the modem lines of a serial
// transport ('urxL', 'dtrH', 'dtrW', 'dtrR', 'drts', 'rcts', 'trts'), USB
// framing tolerance ('trEr'), the ACL buffer size override ('oabs') and the
// SCO speech bandwidth ('spbw'). Each is a thin step to one operation.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "btclientserver/btcommandhandler.h"
#include "btclientserver/btremoteclient.h"
#include "btclientserver/btserver.h"
#include "btclientserver/bttransportserial.h"
#include "btclientserver/bttransportusb.h"

namespace {

// A decimal number of the request's text: false when it is none.
bool DecimalText(const char* text, long& value) {
  if (text == nullptr) return false;
  errno = 0;
  char* end = nullptr;
  value = strtol(text, &end, 10);
  return end != text && *end == '\0' && errno == 0;
}

}  // namespace

void BTCommandHandler_t::HandleLineControlRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  const uint32 code = request->Command();
  const bool needs_enable = code == 'urxL' || code == 'dtrH' || code == 'dtrW' || code == 'drts';
  const bool needs_text = code == 'trts' || code == 'oabs';
  if (needs_enable && !request->HasEnableFlag()) {
    RefuseRequest(request, "command->HasEnableFlag()", eSTAT_invalid_command);
    return;
  }
  if (needs_text && !request->HasText()) {
    RefuseRequest(request, "command->HasText()", eSTAT_invalid_command);
    return;
  }
  BTTransport_t* transport = FindTransportForCommand(request, client, eBTTP_changing);
  if (transport == nullptr) return;

  if (code == 'oabs') {
    long size = -1;
    if (!DecimalText(request->Text(), size) || size < 0 || size > 0xFFFF) {
      CommandComplete(request, nullptr, eSTAT_invalid_parameter);  // "Invalid parameter"
      return;
    }
    transport->SetACLBufferSizeOverride((uint16)size);
    CommandComplete(request, nullptr, eSTAT_ok);
    return;
  }
  if (code == 'trEr') {
    // Only a USB transport checks its packets' lengths against its reads.
    BTTransportUSB_t* usb = dynamic_cast<BTTransportUSB_t*>(transport);
    if (usb == nullptr) {
      CommandComplete(request, nullptr, eSTAT_invalid_transport);
      return;
    }
    usb->TolerateUSBFramingErrors(request);
    return;
  }
  if (!transport->IsSerialTransport()) {
    CommandComplete(request, nullptr, eSTAT_invalid_transport);
    return;
  }
  BTTransportSerial_t* serial = static_cast<BTTransportSerial_t*>(transport);
  switch (code) {
    case 'urxL':
      CommandComplete(request, nullptr, serial->SetUPRXLow(request));
      return;
    case 'dtrH':
      CommandComplete(request, nullptr, serial->SetDTRHigh(request->EnableFlag()));
      return;
    case 'dtrW':
      serial->EnableDTRasBT_WAKE(request);
      return;
    case 'dtrR':
      serial->ResetDeviceWithDTRStrobe(request);
      return;
    case 'drts':
      CommandComplete(request, nullptr, serial->DeassertRTS(request->EnableFlag()));
      return;
    case 'rcts': {
      char text[16];
      snprintf(text, sizeof(text), "%0d", (int)serial->ReadCTS());
      if (client != nullptr)
        client->SendReadCTSResult(request, text);
      else
        CommandComplete(request, nullptr, eSTAT_ok);
      return;
    }
    case 'trts': {
      long pause = 0;
      if (!DecimalText(request->Text(), pause)) pause = 0;
      if (pause > BTTransportSerial_t::cMaxToggleRTSMs) {
        CommandComplete(request, nullptr, eSTAT_value_out_of_bounds);
        return;
      }
      serial->ToggleRTS((int32)(pause < -1000000 ? -1 : pause), request);
      return;
    }
    default:
      CommandComplete(request, nullptr, eSTAT_invalid_command);
      return;
  }
}

void BTCommandHandler_t::HandleSpeechBandwidthRequest(BTCommandContainer_t* request, BTRemoteClient_t* client) {
  if (!request->HasText()) {
    RefuseRequest(request, "command->HasText()", eSTAT_invalid_command);
    return;
  }
  // Only 8000 and 16000 Hz are applied; any other value is refused rather
  // than reported as done.
  long hertz = 0;
  if (!DecimalText(request->Text(), hertz) || (hertz != 8000 && hertz != 16000)) {
    CommandComplete(request, nullptr, eSTAT_value_out_of_bounds);
    return;
  }
  CommandComplete(request, nullptr, Server()->SetScoSpeechBandwidth(request->Text()));
}
