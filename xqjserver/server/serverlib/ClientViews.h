#pragma once

#include "xqjserver/common/ParamBuilder.h"

#include <cstdint>
#include <string>

namespace xqj
{

// The three notifications of one change of a client's place, from channel `from` to channel
// `to`, begun together with the keys every viewer gets: a viewer that sees both channels is
// sent `moved`, one that sees only the new channel `enterView`, one that sees only the old
// channel `leftView`. The caller appends the client entries to the ones it sends.
//
//   enterView: "notifycliententerview cfid=<from> ctid=<to> reasonid=<reason> <extra>"
//   leftView:  "notifyclientleftview cfid=<from> ctid=<to> reasonid=<reason> <extra>"
//   moved:     "notifyclientmoved ctid=<to> reasonid=<reason> <extra>"
//
// extra is a finished parameter text (possibly empty), e.g. the invoker keys.
struct ClientViewTexts
{
    ClientViewTexts(uint64_t from, uint64_t to, uint32_t reason, const std::string& extra);

    const uint32_t reason;
    const std::string extra;

    ParamBuilder enterView;
    ParamBuilder leftView;
    ParamBuilder moved;
};

} // namespace xqj
