#pragma once
// The request codes of the script connection: the four characters a request
// container carries as its command, sent by the script extension's client and
// served by the server's command handler and remote client.
#include "win32support/supportdefs.h"

enum : uint32 {
  eKRQ_open = 'open',
  eKRQ_close = 'clos',
  eKRQ_set_protocol = 'setP',
  eKRQ_hci_command = 'hcmd',
  eKRQ_hci_command_pti8 = 'hcm8',
  eKRQ_wait_event = 'wevt',
  eKRQ_send_acl = 'sacl',
  eKRQ_enable_acl = 'eacl',
  eKRQ_enable_ncp = 'encp',
  eKRQ_override_acl_size = 'oabs',
  eKRQ_uprx_low = 'urxL',
  eKRQ_dtr_high = 'dtrH',
  eKRQ_read_cts = 'rcts',
  eKRQ_toggle_rts = 'trts',
  eKRQ_dtr_wake = 'dtrW',
  eKRQ_dtr_reset = 'dtrR',
  eKRQ_tolerate_errors = 'trEr',
  eKRQ_deassert_rts = 'drts',
  eKRQ_raw_mode = 'rawm',
  eKRQ_raw_bytes = 'raws',
  eKRQ_usb_exclusive = 'usbx',
  eKRQ_recover_unsupported = 'rcus',
  eKRQ_proprietary = 'prie',
  eKRQ_log = 'logs',
  eKRQ_open_log_file = 'oplf',
  eKRQ_close_log_file = 'cllf',
  eKRQ_block_filter = 'filt',
  eKRQ_sco_bandwidth = 'spbw',
  eKRQ_diag_command = 'dcmd',
  eKRQ_diag_event = 'edev',
  eKRQ_diag_poll = 'sdpi',
  eKRQ_version = 'vers',
  eKRQ_release_config = 'rcfg',
  eKRQ_burn_image = 'burn',
};
