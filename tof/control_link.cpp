/*
 * Returns one shared table of the library's device commands; its initialisers are positional and
 * must follow ControlLink's member order.
 */
#include "tof/control_link.h"

namespace krel::toflib {

const ControlLink& module_control_link()
{
    static const ControlLink link{Lirex_OpenConnectionUsb, Lirex_CloseConnection,    Lirex_GetCalData,
                                  Lirex_GetTofPulsingConfig, Lirex_GetTofDataFormat, Lirex_SpiPeek,
                                  Lirex_SpiPoke};
    return link;
}

}  // namespace krel::toflib
