// Library: loads the native binding libcorvanejni.so once per class loader.
package spindrel.pgm;

final class Library {
    private static boolean loaded;

    private Library() {}

    /** Loads libcorvanejni.so from java.library.path (or the system's library path) once. */
    static synchronized void load() {
        if (!loaded) {
            System.loadLibrary("corvanejni");
            loaded = true;
        }
    }
}
