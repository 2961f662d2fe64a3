/*
 * Keeps one process-wide proxy record, built at the first call.
 */
#include "agent/settings/proxy_record.h"

namespace zlv {

LiveRecord<ProxySettings>& LiveProxySettings() {
  static LiveRecord<ProxySettings> record;
  return record;
}

}  // namespace zlv
