"""A first look at the module: import it and list what it registers."""
import _morvenic


def main():
    names = sorted(name for name in dir(_morvenic) if not name.startswith("__"))
    print(f"_morvenic loaded from {_morvenic.__file__}")
    print(f"{len(names)} names registered:")
    for name in names:
        print(f"  {name}: {type(getattr(_morvenic, name)).__name__}")
    print(_morvenic._system_report())


if __name__ == "__main__":
    main()
