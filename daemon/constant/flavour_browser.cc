/*
 * Linking this definition makes IsBrowserFlavour() true, which enables the user-agent text.
 */
#include "daemon/constant/constant.h"

std::string_view brim::constant::FlagClientType() { return kFlavourBrowser; }
