#pragma once
// Installs the HID profile in the libraries below it: descriptor references
// and names for logged packets, the HID decoder of the packet log, the script
// events and the parameter memory, and the local client's descriptor list.
// The program calls it at start-up, before its server exists; tests that need
// the profile call it too.
class BTLocalClient_t;
class ReportDescriptorsList_t;

void RegisterHIDProfile();
// The local client's list (null when it has none); only between
// LockReportDescriptors and UnlockReportDescriptors.
ReportDescriptorsList_t* LocalReportDescriptors(BTLocalClient_t* client);
