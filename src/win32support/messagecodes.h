#pragma once
// The message codes of the program's windows: the four characters an
// AsynchMessage_t carries between the windows and the application on the
// user-interface thread and the server's local client on its event thread.
// The items of each message are set and read by the two ends that exchange it.
#include "win32support/supportdefs.h"

enum : uint32 {
  // ---- From the windows to the server's local client ----
  eWMSG_request = 'cmd_',  // a window's request, serialised in 'cmdD'
  eWMSG_throughput_status_request = 'tsrq',
  eWMSG_throughput_report_interval = 'stri',
  eWMSG_sco_status_request = 'ssrq',
  eWMSG_sco_report_interval = 'ssri',
  eWMSG_l2cap_state_request = 'rl2s',
  eWMSG_hid_report_descriptor_request = 'rhrd',
  eWMSG_otafwu_start = 'rota',
  eWMSG_otafwu_state_request = 'rofs',
  eWMSG_serial_download = 'rqdl',
  eWMSG_hci_download = 'rhdl',
  eWMSG_download_status_request = 'rdls',
  eWMSG_download_next_step = 'dlns',
  eWMSG_read_usb_statistics = 'ruds',
  eWMSG_clear_usb_statistics = 'cuds',
  eWMSG_read_sdio_statistics = 'rsds',
  eWMSG_clear_sdio_statistics = 'csds',
  eWMSG_sleep_request = 'slpR',

  // ---- From the server's local client (or the application link) to the application ----
  eWMSG_transport_state = 'terr',  // the outcome of an open request
  eWMSG_protocol_changed = 'prch',
  eWMSG_packets_available = 'pktA',
  eWMSG_connections_changed = 'chch',
  eWMSG_bd_addrs_changed = 'bdch',
  eWMSG_report_descriptors_changed = 'rdch',
  eWMSG_command_complete = 'cmdC',
  eWMSG_throughput_tx_status = 'ttts',
  eWMSG_throughput_rx_status = 'trts',
  eWMSG_sco_tx_status = 'scts',
  eWMSG_sco_rx_status = 'scrs',
  eWMSG_l2cap_service_state = 'l2cs',
  eWMSG_l2cap_accept_state = 'l2ap',
  eWMSG_active_hid_report_descriptor = 'hrpd',
  eWMSG_otafwu_status = 'otas',
  eWMSG_download_status = 'dlst',
  eWMSG_event_offer = 'atod',  // an HCI event that wants the user's answer
  eWMSG_log_file_opened = 'lfop',
  eWMSG_log_file_closed = 'lfcl',
  eWMSG_log_file_error = 'lfer',
  eWMSG_usb_device_state = 'udst',
  eWMSG_sdio_device_state = 'sdst',
  eWMSG_no_sleep_request = 'slpN',  // the transport has no sleep request to send

  // ---- To the application's own queue, and from it to its windows ----
  eWMSG_save_config_release = 'scgr',  // 'dlwt' the transport
  eWMSG_transport_left_hci = 'lvhc',   // to the windows of the transport
  eWMSG_quit = 'qapp',
  eWMSG_speech_bandwidth = 'spbw',    // 'valu' the rate
  eWMSG_create_hci_control = 'chcw',  // 'tran'
  eWMSG_download_completed = 'dlac',  // 'tran'
};
