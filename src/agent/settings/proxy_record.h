// The agent's live proxy settings: the HTTP posts read them, the console's
// proxy requests and the session link's proxy report replace them.
#pragma once

#include "common/live_record.h"
#include "common/proxy_settings.h"

namespace zlv {

// The agent's proxy settings; writers replace them whole, readers take a copy.
LiveRecord<ProxySettings>& LiveProxySettings();

}  // namespace zlv
