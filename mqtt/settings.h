// What publishing to a broker needs to know: where, as whom, and whom to
// trust.
#pragma once

#include "broker_url.h"

#include <QString>

namespace mqtt {

struct Settings {
    BrokerUrl url;
    QString credentialsPath;   // empty: the environment, or anonymous
    QString caFile;            // empty: the system's certificate authorities
    bool insecure = false;     // TLS without checking whom it talks to
};

}  // namespace mqtt
