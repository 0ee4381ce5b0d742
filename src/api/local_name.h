// Which names may be read from the install directory. Pure code.
#pragma once
