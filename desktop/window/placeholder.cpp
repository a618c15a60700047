// Desktop shell entry points live beside this file.
