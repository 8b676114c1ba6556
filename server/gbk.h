// The server's GBK conversion is the shared one (text/gbk.h), under the names
// the server's sources use.
#ifndef NATTER_SERVER_GBK_H_
#define NATTER_SERVER_GBK_H_

#include "text/gbk.h"

namespace natter {
namespace server {

using GbkConverter = text::GbkConverter;
using text::TruncateGbk;

}  // namespace server
}  // namespace natter

#endif  // NATTER_SERVER_GBK_H_
