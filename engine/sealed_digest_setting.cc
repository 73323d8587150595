// The production entry point that takes the key from the installation's
// settings; kept apart so that code using only the other operations does not
// need the settings reader.
#include "engine/sealed_digest.h"
#include "options/operator_settings.h"

bool loadPrivateKey() { return loadPrivateKey(OperatorSettings::instance().privateKeyHex); }
