// PGMException: an engine failure with the engine's error code and text.
package spindrel.pgm;

/**
 * Thrown when the engine refuses or fails an operation. The code is the
 * engine's error number (9 for a wrong state, 10 for a full queue, ...), or
 * -1 when a Java string could not be read.
 */
public class PGMException extends Exception {
    private static final long serialVersionUID = 1L;

    /** The engine's error code. */
    private final int errorCode;

    /**
     * Creates an exception.
     *
     * @param errorCode the engine's error code
     * @param message the engine's error text
     */
    public PGMException(int errorCode, String message) {
        super(message);
        this.errorCode = errorCode;
    }

    /**
     * The engine's error code.
     *
     * @return the code
     */
    public int getErrorCode() {
        return errorCode;
    }
}
