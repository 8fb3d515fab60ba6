import { useEffect, useMemo, useState } from "react";
import { appGateway } from "../lib/gateway";
import {
  AuthController,
  type AuthRefreshStatus,
  type SignInCredentials,
} from "./authController";

export type { AuthRefreshStatus, SignInCredentials } from "./authController";

export interface AuthState {
  isAuthenticated: boolean | null;
  userId: string | null;
  userEmail: string | null;
  loading: boolean;
  signInLoading: boolean;
  veltoSignInLoading: boolean;
  error: string | null;
  authRefreshStatus: AuthRefreshStatus;
  signIn: (credentials: SignInCredentials) => Promise<void>;
  signInWithVelto: () => Promise<void>;
  signOut: () => Promise<void>;
}

export function useAuth(): AuthState {
  const [controller] = useState(() => new AuthController(appGateway));
  const [snapshot, setSnapshot] = useState(controller.snapshot);

  useEffect(() => {
    controller.subscribe(setSnapshot);
    controller.mount();
    return () => controller.unmount();
  }, [controller]);

  return useMemo(
    () => ({
      isAuthenticated: snapshot.isAuthenticated,
      userId: snapshot.userId,
      userEmail: snapshot.userEmail,
      loading: snapshot.busy || snapshot.signInLoading || snapshot.veltoSignInLoading,
      signInLoading: snapshot.signInLoading,
      veltoSignInLoading: snapshot.veltoSignInLoading,
      error: snapshot.error,
      authRefreshStatus: snapshot.authRefreshStatus,
      signIn: controller.signIn,
      signInWithVelto: controller.signInWithVelto,
      signOut: controller.signOut,
    }),
    [snapshot, controller],
  );
}
