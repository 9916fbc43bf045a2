import { ToastContainer } from "./ui/Toast";

/** The page's root. The screens themselves are still to come; notices already work. */
export function App() {
  return (
    <div className="app-shell">
      <main className="app">Marlune</main>
      <ToastContainer />
    </div>
  );
}
