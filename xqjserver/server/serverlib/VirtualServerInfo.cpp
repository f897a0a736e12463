// Text messages, connection information and the server's own properties. They come with those
// operations; until then an edit of the server answers "not implemented".

#include "xqjserver/server/serverlib/VirtualServer.h"

namespace xqj
{

ErrorCode VirtualServer::serverEdit(uint16_t, const std::string&)
{
    return ERROR_not_implemented;
}

} // namespace xqj
